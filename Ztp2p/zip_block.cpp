#include "Ztp2p/zip_block.h"

#include <cstring>
#include <unzip.h>
#include <zip.h>

namespace ztp2p {
namespace {

// An archive in a caller's buffer: reads stop at its length, writes at its
// capacity.
struct MemoryStream {
  uint8_t* data;
  size_t capacity;
  size_t length;
  size_t position;
  int error;
};

voidpf ZCALLBACK OpenStream(voidpf /*opaque*/, const void* filename, int /*mode*/) {
  // The "file name" handed to minizip is the stream itself.
  return const_cast<void*>(filename);
}

uLong ZCALLBACK ReadStream(voidpf /*opaque*/, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  const size_t left = s->position < s->length ? s->length - s->position : 0;
  const size_t n = size < left ? size : left;
  std::memcpy(buf, s->data + s->position, n);
  s->position += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK WriteStream(voidpf /*opaque*/, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  if (s->position > s->capacity || size > s->capacity - s->position) {
    s->error = 1;
    return 0;
  }
  std::memcpy(s->data + s->position, buf, size);
  s->position += size;
  if (s->position > s->length) s->length = s->position;
  return size;
}

ZPOS64_T ZCALLBACK TellStream(voidpf /*opaque*/, voidpf stream) {
  return static_cast<MemoryStream*>(stream)->position;
}

long ZCALLBACK SeekStream(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  ZPOS64_T base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = s->length;
      break;
    default:
      return -1;
  }
  if (offset > s->capacity || base > s->capacity - offset) return -1;
  s->position = static_cast<size_t>(base + offset);
  return 0;
}

int ZCALLBACK CloseStream(voidpf /*opaque*/, voidpf /*stream*/) { return 0; }

int ZCALLBACK StreamError(voidpf /*opaque*/, voidpf stream) { return static_cast<MemoryStream*>(stream)->error; }

zlib_filefunc64_def MemoryFunctions() {
  zlib_filefunc64_def f{};
  f.zopen64_file = OpenStream;
  f.zread_file = ReadStream;
  f.zwrite_file = WriteStream;
  f.ztell64_file = TellStream;
  f.zseek64_file = SeekStream;
  f.zclose_file = CloseStream;
  f.zerror_file = StreamError;
  f.opaque = nullptr;
  return f;
}

}  // namespace

size_t PackBlockZip(const uint8_t* data, uint32_t length, uint8_t* archive, size_t capacity) {
  if (data == nullptr || archive == nullptr) return 0;
  MemoryStream stream{archive, capacity, 0, 0, 0};
  zlib_filefunc64_def functions = MemoryFunctions();
  zipFile zip = zipOpen2_64(&stream, APPEND_STATUS_CREATE, nullptr, &functions);
  if (zip == nullptr) return 0;
  // A fixed, valid time stamp (1980-01-01): the archive depends only on the block.
  zip_fileinfo info{};
  info.tmz_date.tm_mday = 1;
  info.tmz_date.tm_year = 1980;
  bool ok = zipOpenNewFileInZip64(zip, kZipBlockEntryName, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 0) == ZIP_OK;
  ok = ok && zipWriteInFileInZip(zip, data, length) == ZIP_OK;
  ok = zipCloseFileInZip(zip) == ZIP_OK && ok;
  ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  return ok && stream.error == 0 ? stream.length : 0;
}

bool UnpackBlockZip(const uint8_t* archive, size_t archive_length, uint8_t* out, uint32_t plain_length) {
  if (archive == nullptr || out == nullptr || archive_length == 0) return false;
  // The reader never writes; the stream only needs a writable type.
  MemoryStream stream{const_cast<uint8_t*>(archive), archive_length, archive_length, 0, 0};
  zlib_filefunc64_def functions = MemoryFunctions();
  unzFile zip = unzOpen2_64(&stream, &functions);
  if (zip == nullptr) return false;
  unz_global_info64 global{};
  unz_file_info64 info{};
  bool ok = unzGetGlobalInfo64(zip, &global) == UNZ_OK && global.number_entry == 1 &&
            unzGoToFirstFile(zip) == UNZ_OK &&
            unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
            info.uncompressed_size == plain_length && unzOpenCurrentFile(zip) == UNZ_OK;
  if (ok) {
    ok = unzReadCurrentFile(zip, out, plain_length) == static_cast<int>(plain_length);
    uint8_t probe = 0;
    ok = ok && unzReadCurrentFile(zip, &probe, 1) == 0;
    // Closing after the whole entry was read checks its CRC.
    ok = unzCloseCurrentFile(zip) == UNZ_OK && ok;
  }
  unzClose(zip);
  return ok;
}

}  // namespace ztp2p
