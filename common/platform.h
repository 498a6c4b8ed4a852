// The few services of the original platform that this one lacks: the path information
// query the writer uses to learn a file's size before opening it, in-place upper-casing
// and case-insensitive comparison (ASCII letters only, as in the C locale), and a test
// which file an open stream is on. Also the few host services the programs use to move
// data quickly.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zimol_types.h"

inline constexpr ULONG FIL_STANDARD = 1;

inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET ERROR_FILE_NOT_FOUND = 2;    // nothing by that name, or no access
inline constexpr APIRET ERROR_INVALID_LEVEL = 124;   // unknown information level
inline constexpr APIRET ERROR_BUFFER_OVERFLOW = 111; // the record given is too small
inline constexpr APIRET ERROR_NOT_REGULAR_FILE = 1;  // a directory, device, socket...

// What FIL_STANDARD reports on a file. The size is 64 bits wide so that a file larger
// than the format can hold is seen as such instead of wrapping.
struct FILESTATUS3 {
  std::uint64_t cbFile;
  std::uint64_t cbFileAlloc;
  std::int64_t ftimeLastWrite;  // seconds since the epoch
  // Which file it is, so that a path can be told to name an open file without asking
  // the system again.
  std::uint64_t ullDevice;
  std::uint64_t ullInode;
};
using PFILESTATUS3 = FILESTATUS3*;

// Fills *pInfoBuf for the regular file that pszPathName names (symbolic links followed).
// Anything but a regular file fails the query.
APIRET DosQueryPathInfo(const char* pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf);

char* strupr(char* psz);
int stricmp(const char* psz1, const char* psz2);

// The device and inode of the file that fp is open on; false when they cannot be had.
bool QueryStreamIdentity(std::FILE* fp, std::uint64_t* pullDevice, std::uint64_t* pullInode);

// Opens pszPath for reading and writing as mode "wb+" does: created (mode 0666 less the
// umask), or cut to length zero. With pbIsThatFile, a file that is already there and is
// the one of that device and inode is neither cut nor kept open: *pbIsThatFile is set and
// the result is -1. A file this call creates cannot be that one, so the usual case costs
// the open alone. Returns the descriptor, or -1 (errno set) when the file cannot be opened.
int OpenForWrite(const char* pszPath, std::uint64_t ullDevice, std::uint64_t ullInode, bool* pbIsThatFile);
// The first step of OpenForWrite with pbIsThatFile: creates pszPath, and fails with errno
// EEXIST, touching nothing, when something of that name is already there. A file this
// opens is new: no other name or open descriptor refers to it yet.
int OpenNewForWrite(const char* pszPath);

// How many processors this process may run on; 1 when that cannot be told.
unsigned UsableProcessors();

// Heap memory for a member's data (at least one byte), released with std::free; null
// when it cannot be had. Every member's bytes are held in memory at once, and faulting
// them in 4 KiB at a time is a large part of loading them: a large buffer starts on a
// huge page and is marked for huge pages, and the heap that holds the small ones is
// marked as it grows, where the system offers them (Linux, transparent huge pages).
// Any thread may call it.
PVOID AllocDataBuffer(std::size_t cb);
// After an allocation failed: lets go of what can be let go of, and returns true when
// the allocation is worth another try. The heap, set to grow in large steps for the data
// buffers, grows in the C library's own from then on (under a limit on memory the large
// step fails first); and on the thread that set it, the releaser is called.
bool RecoverMemory();
// Sets what RecoverMemory calls on this thread: pfnRelease(pvArg) frees memory held for
// later and returns true when it freed any. Meanwhile RecoverMemory on any other thread
// does nothing. Set it before starting threads that allocate, and remove it (null)
// after they are joined.
void SetMemoryReleaser(bool (*pfnRelease)(void*), void* pvArg);
// Call before starting threads that will call AllocDataBuffer: their small buffers then
// come from the one heap that is marked for huge pages.
void ShareDataHeap();

// Reads up to cb bytes from fd, resuming after short reads and signals, until the end of
// the file. Returns the number of bytes read, less than cb at the end of the file or on
// an error.
std::size_t ReadAll(int fd, PVOID pvBuf, std::size_t cb);
// Reads cb bytes from fd at offset ullPos, as ReadAll does, without moving the file offset.
std::size_t ReadAllAt(int fd, PVOID pvBuf, std::size_t cb, std::uint64_t ullPos);
// Writes cb bytes to fd, resuming after short writes and signals; false on an error.
bool WriteAll(int fd, const void* pvBuf, std::size_t cb);

// A thread for the overlapped loops, on a small stack: they make system calls and print,
// and a stack of the default size would take 8 MiB of address space. Its stack is gone
// once it is joined, which it is at the latest when destroyed.
class SMALL_THREAD {
 public:
  SMALL_THREAD() = default;
  SMALL_THREAD(const SMALL_THREAD&) = delete;
  SMALL_THREAD& operator=(const SMALL_THREAD&) = delete;
  ~SMALL_THREAD() { Join(); }

  // Runs pfn(pvArg) on a new thread; false, with nothing started, when it cannot be had.
  bool Start(void (*pfn)(void*), void* pvArg);
  void Join();

 private:
  static void* Run(void* pvThread);

  pthread_t m_thread{};
  bool m_bRunning = false;
  void (*m_pfn)(void*) = nullptr;
  void* m_pvArg = nullptr;
  void* m_pvMapping = nullptr;  // the stack and its guard page
  std::size_t m_cbMapping = 0;
};

// Gives a stream that has not been used yet a buffer of cb bytes, to be released with
// std::free once the stream is closed. Null when it cannot be had: the stream then keeps
// the C library's own buffer.
PCHAR BufferStream(std::FILE* fp, std::size_t cb);

// Gives standard output a large buffer when it goes to a file or a pipe, so that the
// progress lines of a large run cost a write every 64 KiB rather than every 4 KiB. A
// terminal keeps its line buffering. Call before anything is printed.
void BufferStandardOutput();
