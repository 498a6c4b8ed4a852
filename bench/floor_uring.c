/* The floor loop of floor.c with its four calls a file batched through io_uring: for a
 * batch of paths of the list, one submission of a statx each; then, for each file found,
 * a linked chain of openat (into a registered descriptor slot), read of its size and close
 * of the slot, all the batch's chains in one submission. The bytes are gathered in list
 * order and written to the output in writes of 4 MiB, as floor.c writes them; a file
 * larger than those 4 MiB is read with the plain calls, as floor.c reads it. Built by
 * run.sh only where liburing is installed; it exits with status 3 when the kernel refuses
 * a ring (then the plain loop is all there is).
 *   floor_uring [-b BATCH] LIST OUTPUT */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBuffer = 4 << 20, kMaxBatch = 1024, kPath = 4096 };

static char buffer[kBuffer];
static size_t held;

static void flush(int out) {
  size_t done = 0;
  while (done < held) {
    const ssize_t n = write(out, buffer + done, held - done);
    if (n <= 0) {
      perror("floor_uring: write");
      exit(1);
    }
    done += (size_t)n;
  }
  held = 0;
}

/* A file read with the plain calls, in pieces, as floor.c reads every file. */
static void plain(const char* path, size_t left, int out) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return;
  while (left > 0) {
    if (held == kBuffer) flush(out);
    const size_t want = left < kBuffer - held ? left : kBuffer - held;
    const ssize_t n = read(fd, buffer + held, want);
    if (n <= 0) break;
    held += (size_t)n;
    left -= (size_t)n;
  }
  close(fd);
}

static char paths[kMaxBatch][kPath];
static struct statx stx[kMaxBatch];
static size_t at[kMaxBatch];  /* where the file's bytes go in buffer */
static int got[kMaxBatch];    /* bytes read, or -1 */

static void wait_all(struct io_uring* ring, unsigned count) {
  for (unsigned k = 0; k < count; ++k) {
    struct io_uring_cqe* cqe;
    const int r = io_uring_wait_cqe(ring, &cqe);
    if (r < 0) {
      fprintf(stderr, "floor_uring: wait: %s\n", strerror(-r));
      exit(1);
    }
    const unsigned long long tag = io_uring_cqe_get_data64(cqe);
    /* tag: index * 4 + kind (0 statx, 1 open, 2 read, 3 close) */
    if ((tag & 3) == 2) got[tag >> 2] = cqe->res;
    if ((tag & 3) == 0 && cqe->res < 0) stx[tag >> 2].stx_mask = 0;
    io_uring_cqe_seen(ring, cqe);
  }
}

static struct io_uring_sqe* sqe_of(struct io_uring* ring) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(ring);
  if (sqe == NULL) {
    io_uring_submit(ring);
    sqe = io_uring_get_sqe(ring);
  }
  return sqe;
}

/* Packs the batch of n paths: statx, then open-read-close chains. */
static void batch(struct io_uring* ring, unsigned n, int out) {
  for (unsigned k = 0; k < n; ++k) {
    struct io_uring_sqe* sqe = sqe_of(ring);
    memset(&stx[k], 0, sizeof stx[k]);
    io_uring_prep_statx(sqe, AT_FDCWD, paths[k], 0, STATX_SIZE | STATX_TYPE, &stx[k]);
    io_uring_sqe_set_data64(sqe, (unsigned long long)k * 4);
  }
  io_uring_submit_and_wait(ring, n);
  wait_all(ring, n);

  unsigned sqes = 0;
  unsigned k = 0;
  while (k < n) {
    /* The files of this round of chains fit in what is left of the buffer. */
    unsigned end = k;
    size_t room = kBuffer - held;
    for (; end < n; ++end) {
      if (stx[end].stx_mask == 0) continue;
      const size_t size = (size_t)stx[end].stx_size;
      if (size > room) break;
      room -= size;
    }
    if (end == k) { /* a file larger than the room left: flush first */
      flush(out);
      if ((size_t)stx[k].stx_size > kBuffer) { /* larger than the buffer: as floor.c reads it */
        plain(paths[k], (size_t)stx[k].stx_size, out);
        ++k;
      }
      continue;
    }
    size_t pos = held;
    sqes = 0;
    for (unsigned j = k; j < end; ++j) {
      got[j] = -1;
      if (stx[j].stx_mask == 0) continue;
      at[j] = pos;
      pos += (size_t)stx[j].stx_size;
      struct io_uring_sqe* sqe = sqe_of(ring);
      io_uring_prep_openat_direct(sqe, AT_FDCWD, paths[j], O_RDONLY, 0, j);
      sqe->flags |= IOSQE_IO_LINK;
      io_uring_sqe_set_data64(sqe, (unsigned long long)j * 4 + 1);
      sqe = sqe_of(ring);
      io_uring_prep_read(sqe, (int)j, buffer + at[j], (unsigned)stx[j].stx_size, 0);
      sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
      io_uring_sqe_set_data64(sqe, (unsigned long long)j * 4 + 2);
      sqe = sqe_of(ring);
      io_uring_prep_close_direct(sqe, j);
      io_uring_sqe_set_data64(sqe, (unsigned long long)j * 4 + 3);
      sqes += 3;
    }
    io_uring_submit_and_wait(ring, sqes);
    wait_all(ring, sqes);
    /* The bytes lie in list order; a short file leaves its gap closed up. */
    size_t to = held;
    for (unsigned j = k; j < end; ++j) {
      if (stx[j].stx_mask == 0 || got[j] <= 0) continue;
      if (to != at[j]) memmove(buffer + to, buffer + at[j], (size_t)got[j]);
      to += (size_t)got[j];
    }
    held = to;
    k = end;
  }
}

int main(int argc, char** argv) {
  unsigned want = 256;
  int a = 1;
  if (argc == 5 && strcmp(argv[1], "-b") == 0) {
    want = (unsigned)atoi(argv[2]);
    a = 3;
  }
  if (argc - a != 2 || want == 0 || want > kMaxBatch) {
    fprintf(stderr, "usage: floor_uring [-b BATCH] LIST OUTPUT\n");
    return 2;
  }
  struct io_uring ring;
  int r = io_uring_queue_init(4 * want, &ring, 0);
  if (r < 0) {
    fprintf(stderr, "floor_uring: no ring: %s\n", strerror(-r));
    return 3;
  }
  r = io_uring_register_files_sparse(&ring, want);
  if (r < 0) {
    fprintf(stderr, "floor_uring: no descriptor slots: %s\n", strerror(-r));
    return 3;
  }
  FILE* list = fopen(argv[a], "r");
  const int out = open(argv[a + 1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (list == NULL || out < 0) {
    perror("floor_uring");
    return 1;
  }
  unsigned n = 0;
  while (fgets(paths[n], kPath, list) != NULL) {
    paths[n][strcspn(paths[n], "\n")] = '\0';
    if (paths[n][0] == '\0') continue;
    if (++n == want) {
      batch(&ring, n, out);
      n = 0;
    }
  }
  if (n > 0) batch(&ring, n, out);
  flush(out);
  fclose(list);
  io_uring_queue_exit(&ring);
  return close(out) == 0 ? 0 : 1;
}
