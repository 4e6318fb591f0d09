#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalith/actors/agent.hpp"
#include "korvalith/inject/injector.hpp"

namespace {

using korvalith::inject::Binder;
using korvalith::inject::Injector;
using korvalith::inject::Keys;

struct Settings {
  std::string folder;
};
struct Counter {
  int value = 0;
};
struct Greeting {
  std::string text;
};
namespace deep {
struct NeverBound {};
}  // namespace deep

struct Spec {
  std::shared_ptr<Settings> settings = std::make_shared<Settings>(Settings{"/tmp/x"});
  int* provided = nullptr;
  void configure(Binder& binder) {
    binder.bind<Settings>(settings);
    binder.bind_to_provider<Counter>([this] { return std::make_shared<Counter>(Counter{++*provided}); });
    // A provider may build on other keys.
    binder.bind_to_provider<Greeting>([](Injector& injector) {
      return std::make_shared<Greeting>(Greeting{"logs in " + injector.get<Settings>()->folder});
    });
  }
};

TEST(Injector, InstancesAreSharedAndProvidersRunOnEveryGet) {
  int provided = 0;
  Spec spec;
  spec.provided = &provided;
  Injector injector(spec);
  EXPECT_EQ(injector.get<Settings>(), spec.settings);
  EXPECT_EQ(injector.get<Settings>(), injector.get<Settings>());
  EXPECT_EQ(injector.get<Counter>()->value, 1);
  EXPECT_EQ(injector.get<Counter>()->value, 2);
  EXPECT_EQ(injector.get<Greeting>()->text, "logs in /tmp/x");
  EXPECT_TRUE(injector.has<Settings>());
  EXPECT_FALSE(injector.has<deep::NeverBound>());
}

TEST(Injector, UnboundKeyNamesTheKeyType) {
  struct Empty {
    void configure(Binder&) {}
  };
  Injector injector(Empty{});
  try {
    injector.get<deep::NeverBound>();
    FAIL() << "no error";
  } catch (const korvalith::inject::UnboundKeyError& error) {
    EXPECT_NE(std::string(error.what()).find("(anonymous namespace)::deep::NeverBound"), std::string::npos)
        << error.what();
  }
  // It is a general error too, for callers that do not tell kinds apart.
  EXPECT_THROW(injector.get<Settings>(), korvalith::Error);
}

TEST(Injector, ValueBindingAndRebindingKeepTheLastBinding) {
  struct Twice {
    void configure(Binder& binder) {
      binder.bind_value<Greeting>(Greeting{"first"});
      binder.bind_value<Greeting>(Greeting{"second"});
    }
  };
  Injector injector(Twice{});
  EXPECT_EQ(injector.get<Greeting>()->text, "second");
}

// An agent whose constructor takes its collaborators in the declared key order.
class InjectedAgent : public korvalith::actors::SimpleAgent {
 public:
  static constexpr const char* name = "injected";
  using Inject = Keys<Greeting, Settings, Counter>;
  InjectedAgent(std::shared_ptr<Greeting> greeting, std::shared_ptr<Settings> settings,
                std::shared_ptr<Counter> counter)
      : greeting(std::move(greeting)), settings(std::move(settings)), counter(std::move(counter)) {}
  std::shared_ptr<Greeting> greeting;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<Counter> counter;
};

TEST(Injector, CreateBuildsAnAgentFromItsDeclaredKeys) {
  int provided = 0;
  Spec spec;
  spec.provided = &provided;
  Injector injector(spec);
  auto agent = korvalith::inject::create<InjectedAgent>(injector);
  EXPECT_EQ(agent->greeting->text, "logs in /tmp/x");
  EXPECT_EQ(agent->settings, spec.settings);
  EXPECT_EQ(agent->counter->value, 1);
}

TEST(Injector, CreateFailsNamingTheFirstMissingKey) {
  // Which keys are bound; the error names the first unbound key in the declared order.
  struct Case {
    bool greeting, settings, counter;
    const char* named;
    std::vector<const char*> not_named;
  };
  const Case cases[] = {
      {true, false, true, "Settings", {"Greeting", "Counter"}},
      {false, false, false, "Greeting", {"Settings", "Counter"}},
      {true, false, false, "Settings", {"Counter"}},
      {false, true, false, "Greeting", {"Counter"}},
      {true, true, false, "Counter", {}},
  };
  struct Partial {
    const Case* c;
    void configure(Binder& binder) {
      if (c->greeting) binder.bind_value<Greeting>(Greeting{"hi"});
      if (c->settings) binder.bind(std::make_shared<Settings>());
      if (c->counter) binder.bind_value<Counter>(Counter{});
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    Injector injector(Partial{&c});
    try {
      korvalith::inject::create<InjectedAgent>(injector);
      ADD_FAILURE() << "no error";
    } catch (const korvalith::inject::UnboundKeyError& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(c.named), std::string::npos) << what;
      for (const char* other : c.not_named) EXPECT_EQ(what.find(other), std::string::npos) << what;
    }
  }
}

}  // namespace
