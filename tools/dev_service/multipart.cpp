/*
 * Finds one named field in a multipart/form-data body held in memory. find_form_part takes the
 * boundary from the content type, then walks from delimiter to delimiter, reading each part's
 * headers until the wanted name turns up or the closing delimiter ends the search. The helper
 * parameter() reads both the boundary and the name and filename of a part.
 */
#include "dev_service/multipart.hpp"

#include <strings.h>

#include <stdexcept>

namespace korvalith::dev_service {

namespace {

// The value of `name="..."` (or name=token) inside a header value.
std::optional<std::string> parameter(const std::string& header, const std::string& name) {
  size_t at = 0;
  while ((at = header.find(name + "=", at)) != std::string::npos) {
    // A match counts only at the start of a parameter: in `filename="a.txt"; name="logs"`, the
    // "name=" inside "filename=" follows an 'e' and is skipped.
    bool boundary_ok = at == 0 || header[at - 1] == ';' || header[at - 1] == ' ';
    size_t start = at + name.size() + 1;
    if (!boundary_ok) {
      at = start;
      continue;
    }
    if (start < header.size() && header[start] == '"') {
      size_t end = header.find('"', start + 1);
      if (end == std::string::npos) throw std::runtime_error("unterminated quoted parameter");
      return header.substr(start + 1, end - start - 1);
    }
    size_t end = header.find(';', start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return std::nullopt;
}

}  // namespace

std::optional<FormPart> find_form_part(const std::string& content_type, const std::string& body,
                                       const std::string& field) {
  if (strncasecmp(content_type.c_str(), "multipart/form-data", 19) != 0)
    throw std::runtime_error("content type is not multipart/form-data: " + content_type);
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) throw std::runtime_error("multipart body without boundary");
  const std::string delimiter = "--" + *boundary;
  // Anything before the first delimiter is ignored.
  size_t at = body.find(delimiter);
  if (at == std::string::npos) throw std::runtime_error("multipart boundary not found");
  for (;;) {
    // Here `at` points at a delimiter. With boundary "X", "--X" followed by CRLF opens a part and
    // "--X--" ends the body.
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) return std::nullopt;  // closing delimiter
    if (body.compare(at, 2, "\r\n") != 0) throw std::runtime_error("bad multipart delimiter line");
    at += 2;
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) throw std::runtime_error("multipart part without header end");
    std::string head = body.substr(at, head_end - at);
    size_t content_start = head_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, so it is not part of the content.
    size_t next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string::npos) throw std::runtime_error("multipart part without closing delimiter");
    std::optional<std::string> name, filename;
    size_t line_start = 0;
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      std::string line =
          head.substr(line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start);
      if (strncasecmp(line.c_str(), "Content-Disposition:", 20) == 0) {
        name = parameter(line, "name");
        filename = parameter(line, "filename");
      }
      // The last header line has no CRLF of its own, because head was cut before it.
      if (line_end == std::string::npos) break;
      line_start = line_end + 2;
    }
    if (name == field)
      return FormPart{filename.value_or(""), body.substr(content_start, next - content_start)};
    // Skips only that CRLF, leaving `at` on the next delimiter as the loop expects.
    at = next + 2;
  }
}

}  // namespace korvalith::dev_service
