#pragma once

#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <type_traits>
#include <utility>

#include "korvalith/util/errors.hpp"
#include "korvalith/util/types.hpp"

namespace korvalith::inject {

class Injector;

// A key was asked for that the binding set does not bind.
class UnboundKeyError : public Error {
 public:
  using Error::Error;
};

// Collects the bindings of a binding set: `void configure(Binder& binder)`.
class Binder {
 public:
  // The key gives this very object on every get().
  template <class Key>
  void bind(std::shared_ptr<Key> instance) {
    put(typeid(Key),
        [instance = std::move(instance)](Injector&) -> std::shared_ptr<void> { return instance; });
  }
  // The key gives a copy of this value, made once, on every get().
  template <class Key>
  void bind_value(Key value) {
    bind<Key>(std::make_shared<Key>(std::move(value)));
  }
  // The provider runs on every get(); it takes no argument or the Injector (to get other keys).
  template <class Key, class Provider>
  void bind_to_provider(Provider provider) {
    put(typeid(Key), [provider = std::move(provider)](Injector& injector) mutable -> std::shared_ptr<void> {
      if constexpr (std::is_invocable_v<Provider&, Injector&>) {
        return std::shared_ptr<Key>(provider(injector));
      } else {
        return std::shared_ptr<Key>(provider());
      }
    });
  }

 private:
  friend class Injector;
  using Factory = std::function<std::shared_ptr<void>(Injector&)>;
  void put(std::type_index key, Factory factory);
  std::map<std::type_index, Factory> bindings_;
};

template <class Spec>
concept BindingSpec = requires(Spec& spec, Binder& binder) {
  spec.configure(binder);
};

// A container built from a binding set. Only bound keys can be obtained (no automatic
// binding). get() is safe from several threads when the providers are.
class Injector {
 public:
  template <BindingSpec Spec>
  explicit Injector(Spec&& spec) {
    Binder binder;
    spec.configure(binder);
    bindings_ = std::move(binder.bindings_);
  }
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // The object bound to Key; throws UnboundKeyError naming the key's type when unbound.
  template <class Key>
  std::shared_ptr<Key> get() {
    return std::static_pointer_cast<Key>(lookup(typeid(Key)));
  }
  template <class Key>
  bool has() const {
    return bindings_.count(typeid(Key)) != 0;
  }

 private:
  std::shared_ptr<void> lookup(const std::type_info& key);
  std::map<std::type_index, Binder::Factory> bindings_;
};

// The keys an injected constructor takes, in parameter order: `using Inject = Keys<World, ...>;`
template <class... K>
struct Keys {};

namespace detail {
template <class T, class... K>
std::unique_ptr<T> create(Injector& injector, Keys<K...>) {
  // A braced list gets the keys in their declared order (function arguments may be evaluated in
  // any order), so a missing key is reported as the first one missing.
  std::tuple<std::shared_ptr<K>...> keys{injector.template get<K>()...};
  return std::apply([](auto&&... key) { return std::make_unique<T>(std::move(key)...); }, std::move(keys));
}
}  // namespace detail

// Constructs T with injector.get<K>()... for the keys of T::Inject, in order.
template <class T>
std::unique_ptr<T> create(Injector& injector) {
  return detail::create<T>(injector, typename T::Inject{});
}

}  // namespace korvalith::inject
