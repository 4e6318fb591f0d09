#include "korvalith/log_sender/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "korvalith/util/errors.hpp"

namespace korvalith::log_sender {

namespace fs = std::filesystem;

namespace {

// A regular file's content and modification time; none when the name is, or has meanwhile
// become, a symbolic link or anything but a regular file.
struct FileRead {
  std::string content;
  time_t mtime = 0;
};
std::optional<FileRead> read_regular_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return std::nullopt;
    throw OsError(error, "Unable to read " + path.string() + ": " + std::strerror(error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    throw OsError(error, "Unable to read " + path.string() + ": " + std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  FileRead file;
  file.mtime = info.st_mtime;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw OsError(error, "Unable to read " + path.string() + ": " + std::strerror(error));
    }
    file.content.append(buffer, static_cast<std::size_t>(n));
  }
  return file;
}

la_ssize_t append_to_string(struct archive*, void* data, const void* buffer, size_t length) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

void check(struct archive* archive, int rc) {
  if (rc < ARCHIVE_WARN) {
    const char* message = archive_error_string(archive);
    throw RuntimeError(std::string("Unable to make the logs archive: ") +
                       (message ? message : "unknown error"));
  }
}

}  // namespace

std::string make_logs_archive(const fs::path& logs_dir) {
  std::error_code error;
  if (!fs::is_directory(logs_dir, error)) {
    const int code = error ? error.value() : ENOTDIR;
    throw OsError(code, "Logs folder " + logs_dir.string() + " is not readable: " + std::strerror(code));
  }

  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(logs_dir, error), end;
  if (error) throw OsError(error.value(), "Unable to list " + logs_dir.string() + ": " + error.message());
  for (; it != end; it.increment(error)) {
    if (error) break;
    // Symbolic links are left out, to files and folders alike: they may point out of the folder.
    if (it->is_symlink(error) || error) continue;
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  if (error) throw OsError(error.value(), "Unable to list " + logs_dir.string() + ": " + error.message());
  std::sort(files.begin(), files.end());

  const fs::path base = logs_dir.lexically_normal().has_filename()
                            ? logs_dir.lexically_normal().parent_path()
                            : logs_dir.lexically_normal().parent_path().parent_path();

  std::string bytes;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> archive(archive_write_new(),
                                                                         archive_write_free);
  if (!archive) throw RuntimeError("Unable to make the logs archive: out of memory");
  check(archive.get(), archive_write_set_format_pax_restricted(archive.get()));
  check(archive.get(), archive_write_add_filter_gzip(archive.get()));
  // No padding of the last block beyond what tar needs.
  check(archive.get(), archive_write_set_bytes_in_last_block(archive.get(), 1));
  check(archive.get(),
        archive_write_open2(archive.get(), &bytes, nullptr, append_to_string, nullptr, nullptr));

  for (const auto& file : files) {
    // The file is read whole first, so a log line written meanwhile cannot change the size
    // the entry header announced.
    const std::optional<FileRead> read = read_regular_file(file);
    if (!read) continue;
    const std::string& content = read->content;
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    const std::string name = file.lexically_normal().lexically_relative(base).generic_string();
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_mtime(entry.get(), read->mtime, 0);
    check(archive.get(), archive_write_header(archive.get(), entry.get()));
    if (!content.empty() && archive_write_data(archive.get(), content.data(), content.size()) !=
                                static_cast<la_ssize_t>(content.size())) {
      check(archive.get(), ARCHIVE_FATAL);
    }
  }
  check(archive.get(), archive_write_close(archive.get()));
  return bytes;
}

}  // namespace korvalith::log_sender
