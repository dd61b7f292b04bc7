#pragma once

// A SQLite VFS over the default one that watches when database files reach
// the disk: it counts every sync, and tells whether the write-ahead log holds
// writes that no sync has covered yet. While it lives it is the default VFS,
// so every connection opened meanwhile goes through it; connections opened
// before keep the VFS they had. Tests use it to see that a commit is on disk
// before something else starts; the benchmarks to count syncs per policy.
//
// Header-only, so that the benchmarks can use it without the test libraries.
// The counters may be read from any thread.

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace vorn_policy::testing {

class SyncCountingVfs {
 public:
  SyncCountingVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) std::abort();
    vfs_ = *real_;
    vfs_.szOsFile = static_cast<int>(RealOffset() + static_cast<std::size_t>(real_->szOsFile));
    vfs_.zName = "vorn_sync_counting";
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int sync_dir) {
      return Real(v)->xDelete(Real(v), name, sync_dir);
    };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return Real(v)->xAccess(Real(v), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
      return Real(v)->xFullPathname(Real(v), name, n, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) { return Real(v)->xDlOpen(Real(v), name); };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) { Real(v)->xDlError(Real(v), n, out); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* handle, const char* name) {
      return Real(v)->xDlSym(Real(v), handle, name);
    };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* handle) { Real(v)->xDlClose(Real(v), handle); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return Real(v)->xRandomness(Real(v), n, out); };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) { return Real(v)->xSleep(Real(v), us); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return Real(v)->xCurrentTime(Real(v), out); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) { return Real(v)->xGetLastError(Real(v), n, out); };
    // Entries of later versions stay as the real VFS has them: none of them
    // looks at the VFS it is handed beyond passing it back.
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) std::abort();
  }
  ~SyncCountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  SyncCountingVfs(const SyncCountingVfs&) = delete;
  SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

  // Syncs of any file (database, log, journal) so far.
  long syncs() const { return syncs_.load(); }
  // Syncs of write-ahead logs so far.
  long wal_syncs() const { return wal_syncs_.load(); }
  // Whether a write-ahead log was written since its last sync: a commit
  // made meanwhile would not survive a power loss.
  bool wal_unsynced() const { return wal_unsynced_.load(); }

 private:
  struct File {
    sqlite3_file base;
    SyncCountingVfs* owner;
    bool wal;
    sqlite3_file* real;
  };

  static constexpr std::size_t RealOffset() {
    constexpr std::size_t align = alignof(std::max_align_t);
    return (sizeof(File) + align - 1) / align * align;
  }
  static sqlite3_vfs* Real(sqlite3_vfs* vfs) { return static_cast<SyncCountingVfs*>(vfs->pAppData)->real_; }
  static sqlite3_file* R(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<SyncCountingVfs*>(vfs->pAppData);
    auto* wrapped = reinterpret_cast<File*>(file);
    wrapped->base.pMethods = nullptr;
    wrapped->owner = self;
    wrapped->wal = (flags & SQLITE_OPEN_WAL) != 0;
    wrapped->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + RealOffset());
    const int rc = self->real_->xOpen(self->real_, name, wrapped->real, flags, out_flags);
    // SQLite closes a file whose methods are set, even after a failed open.
    if (wrapped->real->pMethods != nullptr) wrapped->base.pMethods = &kMethods;
    return rc;
  }

  static int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    auto* wrapped = reinterpret_cast<File*>(file);
    if (wrapped->wal) wrapped->owner->wal_unsynced_.store(true);
    return R(file)->pMethods->xWrite(R(file), data, amount, offset);
  }

  static int Sync(sqlite3_file* file, int flags) {
    auto* wrapped = reinterpret_cast<File*>(file);
    const int rc = R(file)->pMethods->xSync(R(file), flags);
    ++wrapped->owner->syncs_;
    if (wrapped->wal) {
      ++wrapped->owner->wal_syncs_;
      if (rc == SQLITE_OK) wrapped->owner->wal_unsynced_.store(false);
    }
    return rc;
  }

  static inline const sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) {
        const int rc = R(f)->pMethods->xClose(R(f));
        f->pMethods = nullptr;
        return rc;
      },
      [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) { return R(f)->pMethods->xRead(R(f), out, n, at); },
      &Write,
      [](sqlite3_file* f, sqlite3_int64 size) { return R(f)->pMethods->xTruncate(R(f), size); },
      &Sync,
      [](sqlite3_file* f, sqlite3_int64* size) { return R(f)->pMethods->xFileSize(R(f), size); },
      [](sqlite3_file* f, int lock) { return R(f)->pMethods->xLock(R(f), lock); },
      [](sqlite3_file* f, int lock) { return R(f)->pMethods->xUnlock(R(f), lock); },
      [](sqlite3_file* f, int* out) { return R(f)->pMethods->xCheckReservedLock(R(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return R(f)->pMethods->xFileControl(R(f), op, arg); },
      [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); },
      [](sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); },
      [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return R(f)->pMethods->xShmMap(R(f), page, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) { return R(f)->pMethods->xShmLock(R(f), offset, n, flags); },
      [](sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); },
      [](sqlite3_file* f, int remove) { return R(f)->pMethods->xShmUnmap(R(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return R(f)->pMethods->xFetch(R(f), at, n, out); },
      [](sqlite3_file* f, sqlite3_int64 at, void* page) { return R(f)->pMethods->xUnfetch(R(f), at, page); },
  };

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<long> syncs_{0};
  std::atomic<long> wal_syncs_{0};
  std::atomic<bool> wal_unsynced_{false};
};

}  // namespace vorn_policy::testing
