#include "korvalith/util/json.hpp"

#include <utility>
#include <vector>

namespace korvalith {

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels") {}

namespace {

// Builds the value as the parser reports it, like nlohmann's own DOM builder (a repeated key keeps
// its first place and takes the last value), and refuses the container that would open one level
// too many. Cheaper than the parser's callback interface, which is called for every event.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(Json& root) : root_(root) { open_.reserve(32); }

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
  bool string(Json::string_t& value) { return place(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(Json::string_t& name) {
    member_ = &(*open_.back())[std::move(name)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return close(); }

  // The parser's own exception, thrown with its concrete type as Json::parse throws it.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  Json& root_;
  std::vector<Json*> open_;  // the containers still open, outermost first
  Json* member_ = nullptr;   // the member of the innermost object that the next value fills

  // Puts a value where the text has it and returns where it now lives.
  Json* put(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool place(Json&& value) {
    put(std::move(value));
    return true;
  }

  bool open(Json::value_t type) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) throw JsonTooDeep();
    open_.push_back(put(Json(type)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }
};

}  // namespace

Json parse_json(std::string_view text) {
  Json value;
  DepthLimitedBuilder builder(value);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return value;
}

}  // namespace korvalith
