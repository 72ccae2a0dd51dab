/*
 * Hands out the two process-wide upload tables, each created on first call and never deleted, so
 * neither is destroyed at exit.
 */
#include "datachannel/uploads.h"

namespace datachannel {

UploadTable<StashUpload>& StashUploads() {
  static UploadTable<StashUpload>* table = new UploadTable<StashUpload>();
  return *table;
}

UploadTable<FileUpload>& FileUploads() {
  static UploadTable<FileUpload>* table = new UploadTable<FileUpload>();
  return *table;
}

}  // namespace datachannel
