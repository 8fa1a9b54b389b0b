// Uploads every file of a folder with OkHttp, the HTTP stack of most Android
// apps, one request each (the receiver closes each connection), from
// PARALLEL threads. Java's sockets keep Nagle's algorithm on unless the app
// says otherwise: "nodelay" sets TCP_NODELAY as a tuned app would.
//
// java -cp okhttp.jar:okio.jar OkHttpPhotos.java URL TOKEN FOLDER nagle|nodelay PARALLEL PREFIX
// Prints files per second.
import java.io.File;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.file.Files;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import javax.net.SocketFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManager;
import javax.net.ssl.X509TrustManager;
import okhttp3.MediaType;
import okhttp3.OkHttpClient;
import okhttp3.Request;
import okhttp3.RequestBody;
import okhttp3.Response;

public class OkHttpPhotos {
  public static void main(String[] args) throws Exception {
    String url = args[0], token = args[1];
    File[] files = new File(args[2]).listFiles();
    Arrays.sort(files);
    boolean nodelay = args[3].equals("nodelay");
    int parallel = Integer.parseInt(args[4]);
    String prefix = args[5];

    X509TrustManager any = new X509TrustManager() {  // a benchmark: the tests check the pin
      public void checkClientTrusted(X509Certificate[] chain, String auth) {}
      public void checkServerTrusted(X509Certificate[] chain, String auth) {}
      public X509Certificate[] getAcceptedIssuers() { return new X509Certificate[0]; }
    };
    SSLContext tls = SSLContext.getInstance("TLS");
    tls.init(null, new TrustManager[] {any}, null);
    SocketFactory plain = SocketFactory.getDefault();
    SocketFactory tuned = new SocketFactory() {
      Socket tune(Socket s) throws java.io.IOException { s.setTcpNoDelay(true); return s; }
      public Socket createSocket() throws java.io.IOException { return tune(new Socket()); }
      public Socket createSocket(String h, int p) throws java.io.IOException { return tune(new Socket(h, p)); }
      public Socket createSocket(String h, int p, InetAddress a, int lp) throws java.io.IOException { return tune(new Socket(h, p, a, lp)); }
      public Socket createSocket(InetAddress h, int p) throws java.io.IOException { return tune(new Socket(h, p)); }
      public Socket createSocket(InetAddress h, int p, InetAddress a, int lp) throws java.io.IOException { return tune(new Socket(h, p, a, lp)); }
    };
    OkHttpClient client = new OkHttpClient.Builder()
        .socketFactory(nodelay ? tuned : plain)
        .sslSocketFactory(tls.getSocketFactory(), any)
        .hostnameVerifier((host, session) -> true)
        .readTimeout(60, TimeUnit.SECONDS)
        .build();

    AtomicInteger failures = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    long start = System.nanoTime();
    for (int t = 0; t < parallel; t++) {
      final int first = t;
      Thread thread = new Thread(() -> {
        for (int i = first; i < files.length; i += parallel) {
          try {
            byte[] data = Files.readAllBytes(files[i].toPath());
            Request request = new Request.Builder()
                .url(url + "?name=" + prefix + "-" + files[i].getName() + "&size=" + data.length + "&offset=0")
                .header("x-token", token)
                .post(RequestBody.create(MediaType.parse("application/octet-stream"), data))
                .build();
            try (Response response = client.newCall(request).execute()) {
              if (response.code() != 200 || !response.body().string().contains("\"done\":true")) failures.incrementAndGet();
            }
          } catch (Exception e) {
            failures.incrementAndGet();
          }
        }
      });
      threads.add(thread);
      thread.start();
    }
    for (Thread thread : threads) thread.join();
    double seconds = (System.nanoTime() - start) / 1e9;
    client.dispatcher().executorService().shutdown();
    client.connectionPool().evictAll();
    if (failures.get() > 0) {
      System.out.println("failures: " + failures.get());
      System.exit(1);
    }
    System.out.printf("%.1f%n", files.length / seconds);
  }
}
