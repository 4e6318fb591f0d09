#pragma once

#include <optional>
#include <string>

namespace korvalith::dev_service {

struct FormPart {
  std::string filename;
  std::string content;
};

// The part named `field` of a multipart/form-data body; nullopt when there is none. Raises
// std::runtime_error when the content type or the body is not well-formed multipart.
std::optional<FormPart> find_form_part(const std::string& content_type, const std::string& body,
                                       const std::string& field);

}  // namespace korvalith::dev_service
