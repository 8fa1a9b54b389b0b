/* A pass-through FUSE file system whose next fsync fails on demand, the way a
 * disk's write-back fails: SIGUSR1 arms it, and the fsync that follows zeroes
 * what was written to that file since its last good flush and answers EIO.
 * A flush after that succeeds, as Linux's does once it has reported the error.
 *
 * With FLAKY_RATE=P (a percentage) in its environment it fails at random
 * from the start, as a dying disk does: each write, fsync, create, read and
 * truncate fails with chance P (a failed write may land half its bytes
 * first; a failed fsync loses what was written since the last good one).
 * FLAKY_SEED picks the sequence. SIGUSR2 heals it. Meanwhile, every second,
 * the kernel is told to forget every name, so files it meets again get new
 * inode numbers, as FAT and exFAT drivers give them.
 *
 *   flaky_fs BACKING_DIR MOUNTPOINT [fuse options]   (runs in the foreground)
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static const char* backing;
static volatile sig_atomic_t fail_next = 0;
static volatile sig_atomic_t healed = 0;
static unsigned rate = 0; /* per cent */
static unsigned long long rng_state = 88172645463325252ull;
static pthread_mutex_t rng_lock = PTHREAD_MUTEX_INITIALIZER;
static struct fuse* self;

/* Whether this operation fails now (random mode, not yet healed). */
static int unlucky(void) {
  if (rate == 0 || healed) return 0;
  pthread_mutex_lock(&rng_lock);
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  unsigned roll = (unsigned)(rng_state % 100);
  pthread_mutex_unlock(&rng_lock);
  return roll < rate;
}

/* What each file got since its last good flush, by inode: one range is enough
 * for files written front to back. */
struct dirty {
  ino_t ino;
  off_t from, to;
};
static struct dirty dirty[256];
static pthread_mutex_t dirty_lock = PTHREAD_MUTEX_INITIALIZER;

static void full(char* out, const char* path) { snprintf(out, PATH_MAX, "%s%s", backing, path); }

static struct dirty* dirty_for(ino_t ino) {
  for (int i = 0; i < 256; ++i)
    if (dirty[i].ino == ino) return &dirty[i];
  for (int i = 0; i < 256; ++i)
    if (dirty[i].ino == 0) {
      dirty[i].ino = ino;
      dirty[i].from = dirty[i].to = -1;
      return &dirty[i];
    }
  return NULL;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  char p[PATH_MAX];
  full(p, path);
  return lstat(p, st) == 0 ? 0 : -errno;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
  (void)off, (void)fi, (void)flags;
  char p[PATH_MAX];
  full(p, path);
  DIR* d = opendir(p);
  if (!d) return -errno;
  for (struct dirent* e; (e = readdir(d));) fill(buf, e->d_name, NULL, 0, 0);
  closedir(d);
  return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
  char p[PATH_MAX];
  full(p, path);
  int fd = open(p, fi->flags & ~O_DIRECT);
  if (fd < 0) return -errno;
  fi->fh = fd;
  return 0;
}

static int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (unlucky()) return -EIO;
  char p[PATH_MAX];
  full(p, path);
  int fd = open(p, (fi->flags & ~O_DIRECT) | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = fd;
  return 0;
}

static int fs_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)path;
  if (unlucky()) return -EIO;
  ssize_t n = pread(fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int fs_write(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)path;
  int failing = unlucky();
  if (failing && size > 1) size /= 2; /* half of it lands, and the write fails */
  ssize_t n = pwrite(fi->fh, buf, size, off);
  if (n < 0) return -errno;
  struct stat st;
  if (fstat(fi->fh, &st) == 0) {
    pthread_mutex_lock(&dirty_lock);
    struct dirty* d = dirty_for(st.st_ino);
    if (d) {
      if (d->from < 0 || off < d->from) d->from = off;
      if (off + n > d->to) d->to = off + n;
    }
    pthread_mutex_unlock(&dirty_lock);
  }
  return failing ? -EIO : (int)n;
}

static int fs_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path, (void)datasync;
  struct stat st;
  if (fstat(fi->fh, &st) != 0) return -errno;
  pthread_mutex_lock(&dirty_lock);
  struct dirty* d = dirty_for(st.st_ino);
  int failing = fail_next || unlucky();
  if (failing && d && d->from >= 0) {
    /* The write-back was lost: the disk holds zeros where the bytes were. */
    static char zeros[65536];
    for (off_t at = d->from; at < d->to && at < st.st_size; at += sizeof zeros) {
      off_t n = d->to - at < (off_t)sizeof zeros ? d->to - at : (off_t)sizeof zeros;
      if (pwrite(fi->fh, zeros, n, at) < 0) break;
    }
  }
  if (d) d->from = d->to = -1;
  fail_next = 0;
  pthread_mutex_unlock(&dirty_lock);
  if (failing) return -EIO;
  return fdatasync(fi->fh) == 0 ? 0 : -errno;
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close(fi->fh);
  return 0;
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (unlucky()) return -EIO;
  if (fi) return ftruncate(fi->fh, size) == 0 ? 0 : -errno;
  char p[PATH_MAX];
  full(p, path);
  return truncate(p, size) == 0 ? 0 : -errno;
}

static int fs_unlink(const char* path) {
  char p[PATH_MAX];
  full(p, path);
  return unlink(p) == 0 ? 0 : -errno;
}

static int fs_mkdir(const char* path, mode_t mode) {
  char p[PATH_MAX];
  full(p, path);
  return mkdir(p, mode) == 0 ? 0 : -errno;
}

static int fs_rename(const char* from, const char* to, unsigned int flags) {
  if (flags) return -EINVAL;
  char a[PATH_MAX], b[PATH_MAX];
  full(a, from);
  full(b, to);
  return rename(a, b) == 0 ? 0 : -errno;
}

static int fs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (fi) return futimens(fi->fh, tv) == 0 ? 0 : -errno;
  char p[PATH_MAX];
  full(p, path);
  return utimensat(AT_FDCWD, p, tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  (void)fi;
  char p[PATH_MAX];
  full(p, path);
  return chmod(p, mode) == 0 ? 0 : -errno;
}

static int fs_statfs(const char* path, struct statvfs* st) {
  (void)path;
  return statvfs(backing, st) == 0 ? 0 : -errno;
}

static int fs_fsyncdir(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path, (void)datasync, (void)fi;
  return 0;
}

static void arm(int sig) {
  (void)sig;
  fail_next = 1;
}

static void heal(int sig) {
  (void)sig;
  healed = 1;
}

/* Every second, while failing at random, the kernel forgets every name. */
static void* forget_names(void* unused) {
  (void)unused;
  while (!healed) {
    sleep(1);
    DIR* d = opendir(backing);
    if (!d) continue;
    for (struct dirent* e; (e = readdir(d));) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
      char p[PATH_MAX];
      snprintf(p, sizeof p, "/%s", e->d_name);
      fuse_invalidate_path(self, p);
    }
    closedir(d);
  }
  return NULL;
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->use_ino = 0; /* numbers made up per lookup, as FAT drivers do */
  self = fuse_get_context()->fuse;
  if (rate > 0) {
    pthread_t t;
    pthread_create(&t, NULL, forget_names, NULL);
    pthread_detach(t);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: flaky_fs BACKING_DIR MOUNTPOINT [fuse options]\n");
    return 2;
  }
  static char real[PATH_MAX];
  if (!realpath(argv[1], real)) return 2;
  backing = real;
  signal(SIGUSR1, arm);
  signal(SIGUSR2, heal);
  if (getenv("FLAKY_RATE")) rate = (unsigned)atoi(getenv("FLAKY_RATE"));
  if (getenv("FLAKY_SEED")) rng_state ^= (unsigned long long)atoll(getenv("FLAKY_SEED")) * 2654435761ull;
  static const struct fuse_operations ops = {
      .getattr = fs_getattr, .readdir = fs_readdir, .open = fs_open,         .create = fs_create,
      .read = fs_read,       .write = fs_write,     .fsync = fs_fsync,       .release = fs_release,
      .truncate = fs_truncate, .unlink = fs_unlink, .mkdir = fs_mkdir,       .rename = fs_rename,
      .utimens = fs_utimens, .chmod = fs_chmod,     .statfs = fs_statfs,     .fsyncdir = fs_fsyncdir,
      .init = fs_init,
  };
  char* args[32];
  int n = 0;
  args[n++] = argv[0];
  args[n++] = "-f";
  for (int i = 2; i < argc && n < 30; ++i) args[n++] = argv[i];
  return fuse_main(n, args, &ops, NULL);
}
