/* The floor of packing small files, timed beside tar and zimolw: for each path of a list
 * (one a line), the calls packing cannot do without (a size query, an open, a read of the
 * whole file, a close), the bytes gathered and written to one output file in writes of
 * 4 MiB. With RECORD, also a record of that many bytes a file (the path, zeros behind it),
 * gathered in memory and written behind the data at the end, as an archive's table is.
 * Nothing is checked or printed beyond a failure.
 *   floor LIST OUTPUT [RECORD] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBuffer = 4 << 20 };

static char buffer[kBuffer];
static size_t held;

static void write_all(int out, const char* from, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = write(out, from + done, count - done);
    if (n <= 0) {
      perror("floor: write");
      exit(1);
    }
    done += (size_t)n;
  }
}

static void flush(int out) {
  write_all(out, buffer, held);
  held = 0;
}

/* The records, one a file. */
static char* table;
static size_t table_len, table_room;

static void add_record(const char* path, size_t record) {
  if (table_len + record > table_room) {
    const size_t room = table_room == 0 ? (size_t)1 << 20 : 2 * table_room;
    char* grown = realloc(table, room);
    if (grown == NULL) {
      perror("floor: table");
      exit(1);
    }
    table = grown;
    table_room = room;
  }
  char* r = table + table_len;
  memset(r, 0, record);
  memcpy(r, path, strnlen(path, record));
  table_len += record;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: floor LIST OUTPUT [RECORD]\n");
    return 2;
  }
  const size_t record = argc == 4 ? (size_t)strtoul(argv[3], NULL, 10) : 0;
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
    if (record > 0) add_record(path, record);
  }
  flush(out);
  write_all(out, table, table_len);
  fclose(list);
  return close(out) == 0 ? 0 : 1;
}
