#include "korvalith/inject/injector.hpp"

namespace korvalith::inject {

void Binder::put(std::type_index key, Factory factory) { bindings_[key] = std::move(factory); }

std::shared_ptr<void> Injector::lookup(const std::type_info& key) {
  auto it = bindings_.find(std::type_index(key));
  if (it == bindings_.end()) throw UnboundKeyError("no binding for key " + type_name(key));
  return it->second(*this);
}

}  // namespace korvalith::inject
