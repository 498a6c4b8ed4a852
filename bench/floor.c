/* The floor of packing small files, timed beside tar and zimolw: for each path of a list
 * (one a line), the calls packing cannot do without (a size query, an open, a read of the
 * whole file, a close), the bytes gathered and written to one output file in writes of
 * 4 MiB. Nothing is checked or printed beyond a failure.
 *   floor LIST OUTPUT */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBuffer = 4 << 20 };

static char buffer[kBuffer];
static size_t held;

static void flush(int out) {
  size_t done = 0;
  while (done < held) {
    const ssize_t n = write(out, buffer + done, held - done);
    if (n <= 0) {
      perror("floor: write");
      exit(1);
    }
    done += (size_t)n;
  }
  held = 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor LIST OUTPUT\n");
    return 2;
  }
  FILE* list = fopen(argv[1], "r");
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (list == NULL || out < 0) {
    perror("floor");
    return 1;
  }
  char path[4096];
  while (fgets(path, sizeof path, list) != NULL) {
    path[strcspn(path, "\n")] = '\0';
    if (path[0] == '\0') continue;
    struct stat st;
    if (stat(path, &st) != 0) continue;
    const int fd = open(path, O_RDONLY);
    if (fd < 0) continue;
    size_t left = (size_t)st.st_size;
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
  flush(out);
  fclose(list);
  return close(out) == 0 ? 0 : 1;
}
