// A forked child's copy of a VectorStore.
//
// After a fork the child holds a copy of the store in memory and the same open files as the
// parent, which goes on writing them. Anything the child wrote - a log entry, a checkpoint, a
// merged segment, a text commit - would land between the parent's writes or over them, so the
// copy becomes read-only as far as the files go: writes and flushes fail with one error, and the
// parts that write on their own are cut off from the files.
#include "vector/store/vector_store.h"

namespace vesk {

namespace {

constexpr const char* kFilesOfParent =
    "The database belongs to the parent process: a forked child can read and search its copy "
    "but cannot write to it";

}  // namespace

void VectorStore::leave_files_to_parent() {
  if (!storage_) return;
  files_left_to_parent_ = true;
  if (segments_) segments_->set_pending_merge_dir(std::nullopt);
  if (text_.index) text_.index->leave_files_to_parent();
}

Result<void> VectorStore::check_files_writable() const {
  if (files_left_to_parent_) return Fail(ErrorCode::Busy, kFilesOfParent);
  return {};
}

}  // namespace vesk
