#include "korvalith/actors/system.hpp"

#include "korvalith/actors/agent_cell.hpp"

namespace korvalith::actors {

ActorSystem::ActorSystem() = default;

ActorSystem::~ActorSystem() {
  stop();
  // Agents go before their loops; what they hold (channels, mailboxes) is only handles. One that
  // takes messages on the sender's thread stays with its cell, which a late sender holds.
  for (auto& cell : cells_)
    if (!cell->on_sender_thread) cell->agent.reset();
}

SimpleAgent& ActorSystem::add(const std::string& name, std::unique_ptr<SimpleAgent> agent) {
  if (name.empty()) throw Error("an agent needs a name");
  if (!agent) throw Error("no agent given for " + name);
  std::shared_ptr<detail::AgentCell> cell;
  bool start_now = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw RuntimeError("agent " + name + " added to a stopped system");
    if (by_name_.count(name) != 0) throw Error("an agent named " + name + " exists already");
    cell = std::make_shared<detail::AgentCell>(*this, name, std::move(agent));
    cell->context.agent_ref = AgentRef(name, cell);
    cell->agent->cell_ = cell.get();
    cells_.push_back(cell);
    by_name_.emplace(name, cell);
    start_now = started_;
  }
  if (start_now) start_cell(cell);
  return *cell->agent;
}

void ActorSystem::start() {
  std::vector<std::shared_ptr<detail::AgentCell>> to_start;
  {
    std::lock_guard lock(mutex_);
    if (started_ || stopped_) return;
    started_ = true;
    to_start = cells_;
  }
  for (auto& cell : to_start) start_cell(cell);
}

void ActorSystem::start_cell(const std::shared_ptr<detail::AgentCell>& cell) {
  // Under the lock stop() marks the cells with, not the one it joins under: an agent adding an
  // agent must not wait for a stop() that is waiting for that agent's thread.
  std::lock_guard lock(mutex_);
  // A stop() that came first leaves the agent unstarted.
  if (!cell->accepting.load() || cell->thread.joinable()) return;
  detail::AgentCell* raw = cell.get();
  cell->thread = std::thread([raw] { raw->run(); });
}

void ActorSystem::stop() {
  std::vector<std::shared_ptr<detail::AgentCell>> cells;
  // A hook may run on a sender's thread too: that thread counts as an agent's.
  bool on_agent_thread = detail::AgentCell::in_hook();
  {
    // Stopping the loops is quick and never waits for an agent, so it can hold the lock.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cells = cells_;
    for (auto& cell : cells) {
      on_agent_thread = on_agent_thread || cell->on_own_thread();
      if (!cell->accepting.exchange(false)) continue;
      cell->work.reset();
      cell->io.stop();
    }
  }
  // An agent never waits for another: that could wait for ever on one stopping at the same time.
  if (on_agent_thread) return;
  // A hook running on a sender's thread is not joined with the agent's thread: wait for it, so
  // that nothing runs an agent once stop() returned.
  for (auto& cell : cells) cell->wait_until_not_running();
  std::lock_guard lock(join_mutex_);
  for (auto& cell : cells)
    if (cell->thread.joinable()) cell->thread.join();
}

bool ActorSystem::running() const {
  std::lock_guard lock(mutex_);
  return started_ && !stopped_;
}

std::shared_ptr<detail::AgentCell> ActorSystem::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) throw Error("no agent named '" + name + "'");
  return it->second;
}

Channel ActorSystem::channel(const std::string& name, const std::string& sender) const {
  auto cell = find(name);
  return Channel(name, sender, cell);
}

Mailbox ActorSystem::get_mailbox(const AgentRef& agent, const std::string& name) const {
  auto cell = agent.cell_.lock();
  if (!cell) throw Error("mailbox " + name + " for an agent that is gone: '" + agent.name() + "'");
  return Mailbox(name, agent.name(), cell);
}

AgentRef ActorSystem::agent_ref(const std::string& name) const {
  auto cell = find(name);
  return AgentRef(name, cell);
}

bool ActorSystem::has_agent(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return by_name_.count(name) != 0;
}

}  // namespace korvalith::actors
