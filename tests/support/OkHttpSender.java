// Uploads one file in chunks with OkHttp, the HTTP stack of most Android
// apps, the way a phone app would: a fixed-length body, or a streamed one
// (OkHttp then sends it with Transfer-Encoding: chunked), optionally asking
// for "100 Continue" first. The receiver's certificate is pinned by its
// SHA-256, as the pairing payload gives it.
//
// java -cp okhttp.jar:okio.jar OkHttpSender.java URL TOKEN PIN FILE CHUNK_BYTES fixed|streamed expect|plain
// Prints the reply to the last chunk; exits 1 on any other status than 200.
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.cert.X509Certificate;
import java.util.HexFormat;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManager;
import javax.net.ssl.X509TrustManager;
import okhttp3.MediaType;
import okhttp3.OkHttpClient;
import okhttp3.Request;
import okhttp3.RequestBody;
import okhttp3.Response;
import okio.BufferedSink;

public class OkHttpSender {
  static final MediaType OCTETS = MediaType.parse("application/octet-stream");

  public static void main(String[] args) throws Exception {
    String url = args[0], token = args[1], pin = args[2];
    byte[] data = Files.readAllBytes(Path.of(args[3]));
    int chunk = Integer.parseInt(args[4]);
    boolean streamed = args[5].equals("streamed");
    boolean expect = args[6].equals("expect");

    X509TrustManager pinned = new X509TrustManager() {
      public void checkClientTrusted(X509Certificate[] chain, String auth) {}
      public void checkServerTrusted(X509Certificate[] chain, String auth) throws java.security.cert.CertificateException {
        try {
          byte[] digest = MessageDigest.getInstance("SHA-256").digest(chain[0].getEncoded());
          if (!HexFormat.of().formatHex(digest).equals(pin)) throw new java.security.cert.CertificateException("pin mismatch");
        } catch (java.security.NoSuchAlgorithmException e) {
          throw new java.security.cert.CertificateException(e);
        }
      }
      public X509Certificate[] getAcceptedIssuers() { return new X509Certificate[0]; }
    };
    SSLContext tls = SSLContext.getInstance("TLS");
    tls.init(null, new TrustManager[] {pinned}, null);
    OkHttpClient client = new OkHttpClient.Builder()
        .sslSocketFactory(tls.getSocketFactory(), pinned)
        .hostnameVerifier((host, session) -> true)  // the pin identifies the receiver
        .readTimeout(60, TimeUnit.SECONDS)
        .build();

    String name = Path.of(args[3]).getFileName().toString();
    long offset = 0;
    String reply = "";
    Pattern written = Pattern.compile("\"written\":(\\d+)");
    do {
      int end = (int) Math.min(data.length, offset + chunk);
      byte[] part = java.util.Arrays.copyOfRange(data, (int) offset, end);
      RequestBody body = streamed ? new RequestBody() {
        public MediaType contentType() { return OCTETS; }
        public long contentLength() { return -1; }  // unknown: OkHttp streams it chunked
        public void writeTo(BufferedSink sink) throws java.io.IOException {
          for (int i = 0; i < part.length; i += 65536) {
            sink.write(part, i, Math.min(65536, part.length - i));
            sink.flush();
          }
        }
      } : RequestBody.create(OCTETS, part);
      Request.Builder request = new Request.Builder()
          .url(url + "?name=" + name + "&size=" + data.length + "&offset=" + offset)
          .header("x-token", token)
          .post(body);
      if (expect) request.header("Expect", "100-continue");
      try (Response response = client.newCall(request.build()).execute()) {
        reply = response.body().string();
        if (response.code() != 200) {
          System.out.println(response.code() + " " + reply);
          System.exit(1);
        }
      }
      Matcher m = written.matcher(reply);
      if (!m.find()) throw new IllegalStateException("no written in " + reply);
      long next = Long.parseLong(m.group(1));
      if (next <= offset) {  // a receiver that lost the body would have us send for ever
        System.out.println("no progress: " + reply);
        System.exit(1);
      }
      offset = next;
    } while (offset < data.length);
    System.out.println(reply);
    client.dispatcher().executorService().shutdown();
    client.connectionPool().evictAll();
  }
}
