/*
 * Applies incoming events to one shared world and passes the results on to the other agents.
 * before() opens the channels and subscribes to topics, then receive() picks a branch by event
 * name. A branch that changes the world edits it in place and then calls world_updated(), which
 * publishes a copy and saves the configuration parts. Changes to the proxy, certificate checking
 * or HTTP engine also go through publish_http_config(), which replaces the HTTP settings that
 * later log uploads start with. Log uploads run on a thread of their own and report back as
 * events.
 */
#include "korvalith/core/core_agent.hpp"

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "korvalith/actors/pubsub.hpp"
#include "korvalith/actors/scheduler.hpp"
#include "korvalith/actors/system.hpp"
#include "korvalith/build/constants.hpp"
#include "korvalith/core/browser.hpp"
#include "korvalith/core/events.hpp"
#include "korvalith/core/log_submission.hpp"
#include "korvalith/util/json.hpp"
#include "korvalith/util/mapping.hpp"
#include "korvalith/util/process_stats.hpp"
#include "korvalith/util/text.hpp"
#include "korvalith/weighingscales/messages.hpp"
#include "korvalith/world/gui_log.hpp"
#include "korvalith/world/gui_show_app.hpp"

namespace korvalith::core {

using actors::ScheduleAgent;
using world::Component;
using world::GuiLog;
using world::GuiLogEvent;
using world::GuiShowApp;
using world::GuiState;

namespace {

// The connection agent publishes every server message under this topic; the core agent
// needs nothing else of the connection module.
constexpr const char* SERVER_MESSAGE = "server_message";

}  // namespace

// Allows listed characters only, so "a/b", "a?x=1" and "%2e" all fail on their separator or
// percent sign. "." and ".." consist of allowed characters yet would move within the path, so they
// are refused by name, as is the empty text.
bool is_plain_path_segment(const std::string& text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The parameter is unsigned char because std::isalnum is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
  });
}

// The answer is built from the member system_info_, not from the parameter, which has been moved
// from by then. This relies on system_info_ being declared before system_info_answer_ in the
// class, since members are initialised in declaration order.
CoreAgent::CoreAgent(std::shared_ptr<paths::LogsDir> logs_dir, std::shared_ptr<world::SystemInfo> system_info,
                     std::shared_ptr<world::HttpConfig> http_config, std::shared_ptr<world::World> world,
                     std::shared_ptr<world::WorldStore> world_store,
                     std::shared_ptr<defs::UrlFactory> url_factory,
                     std::shared_ptr<log_sender::LogSenderFactory> log_sender_factory,
                     std::shared_ptr<defs::MainLoopQueue> main_loop_queue)
    : logs_dir_(logs_dir->path),
      system_info_(std::move(system_info)),
      world_(std::move(world)),
      world_store_(std::move(world_store)),
      url_factory_(std::move(url_factory)),
      log_sender_factory_(std::move(log_sender_factory)),
      main_loop_queue_(std::move(main_loop_queue)),
      http_config_(std::move(http_config)),
      logger_(logs::logger("core")),
      logger_process_(logs::logger("proc_info")),
      // The system information is read-only once built, so its answer is made once and shared.
      system_info_answer_{std::make_shared<const Json>(
          Json{{"event", "list.systemInfo"}, {"payload", world::system_info_to_ast(*system_info_)}})} {}

// The channels are filled first because the subscriptions below already send through pubsub_, and
// the handlers use the others.
void CoreAgent::before() {
  client_ = channel("client");
  schedule_ = channel(ScheduleAgent::name);
  preferences_ = channel("preferences");
  welcome_ = channel("welcome");
  systray_ = channel("systray");
  pubsub_ = channel("pubsub");

  // A published event reaches receive() only if its topic is listed here, so a new branch for one
  // needs an entry too. Events handled there but missing here, such as UPDATE_ACCOUNT or
  // LOG_TO_GUI, have to be sent to this agent itself.
  for (const char* topic :
       {PRINTER_SETTINGS_CHANGED, PRINTERS_CHANGED, UPDATE_CONNECTION, weighingscales::SCALES_ENABLED,
        SSL_VERIFY_UPDATE, HTTP_ENGINE_UPDATE, PROXY_UPDATE, RETAIN_PRINTJOBS_UPDATE, SERVER_MESSAGE}) {
    pubsub_.send("subscribe", std::string(topic));
  }

  // Starts the chain of process statistics; the GET_PROCESS_INFO branch schedules each later run.
  send_self(GET_PROCESS_INFO, {}, FIRST_PROCESS_INFO_DELAY);
  show_initial_information_in_logs_gui();
}

// The line is sent to this agent itself, so it takes the same LOG_TO_GUI path as other
// user-interface lines. The system name is lowercased: "Linux" ends the text with "on linux."
void CoreAgent::show_initial_information_in_logs_gui() {
  const std::string system = ascii_lower(text_or_none(system_info_->system));
  const std::string text = fmt::format("v{}-{} on {}.", build::version, build::edition, system);
  send_self(LOG_TO_GUI, GuiLog{GuiLogEvent::APP_INFO, text});
}

// Reads the connection state that the UPDATE_CONNECTION branch stores.
bool CoreAgent::is_handshaked() const {
  return world_->state.connection.status == world::ClientStatus::handshaked;
}

// Each branch that changes the world must do so before calling world_updated(), because the copy
// is taken and the save is made inside that call.
void CoreAgent::receive(const std::string& event, const Payload& payload) {
  world::World& world = *world_;
  world::Configuration& configuration = world.configuration;

  if (event == SERVER_MESSAGE) {
    auto [server_event, server_payload] = undict_ref(payload_as<Json>(payload), "event", "payload");
    // Other server messages are passed over here without a warning, since they never reach
    // unhandled().
    if (server_event.get() == "discover.systemInfo") client_.send(SEND_SERVER, system_info_answer_);
  } else if (event == GET_PROCESS_INFO) {
    auto [stats_dict, stats_json] = util::get_process_stats();
    publish(PROCESS_INFO, stats_dict);
    logger_process_->info("%s", stats_json);
    // Schedules the next run from the current one, so the statistics stop if this line is skipped.
    schedule_.send(ScheduleAgent::schedule(PROCESS_INFO_INTERVAL, event, {}));
  } else if (event == LEAKED_THREAD) {
    const Json& report = payload_as<Json>(payload);
    auto [stats_dict, stats_json] = util::get_process_stats();
    logger_process_->info("%s", stats_json);
    const std::string text =
        fmt::format("Leaked thread / mem? {} / {} used; cause {}.", stats_dict["num_threads"].dump(),
                    json_text(stats_dict["rss"].at(1)), json_text(report.at("cause")));
    send_self(LOG_TO_GUI, GuiLog{GuiLogEvent::APP_POSSIBLE_LEAKED_THREAD, text});
  } else if (event == PRINTER_SETTINGS_CHANGED) {
    configuration.printer_settings = payload_as<world::PrinterSettings>(payload);
    world_updated(Component::PrinterSettings);
  } else if (event == PRINTERS_CHANGED) {
    world.state.printers = payload_as<world::PrinterStatus>(payload);
    world_updated(Component::PrinterStatus);
  } else if (event == SERIAL_SCALE_DEVICES_CHANGED) {
    const Json& devices = payload_as<Json>(payload);
    // Checked before the assignment, so a payload of the wrong shape leaves the stored devices as
    // they were.
    if (!devices.is_object()) throw AssertionError("serial scale devices are not a mapping");
    configuration.serial_scales.devices = devices;
    world_updated(Component::SerialScales);
  } else if (event == PROXY_UPDATE) {
    auto [proxy] = undict(payload_as<ProxyUpdate>(payload), "proxy");
    configuration.proxy = proxy;
    world_updated(Component::Proxy);
    // The update names the proxy alone; the world is announced and saved before the new HTTP
    // settings go out.
    publish_http_config(world::HttpConfigUpdate{.proxy = proxy});
  } else if (event == SSL_VERIFY_UPDATE) {
    const bool ssl_verify = payload_as<bool>(payload);
    configuration.ssl_verify = ssl_verify;
    world_updated(Component::Configuration);
    publish_http_config(world::HttpConfigUpdate{.ssl_verify = ssl_verify});
  } else if (event == HTTP_ENGINE_UPDATE) {
    const std::string& engine = payload_as<std::string>(payload);
    // The comparison is exact, so "PycURL" throws, and it comes before the assignment so that an
    // unknown engine is neither stored nor published.
    if (engine != "pycurl" && engine != "requests")
      throw AssertionError("unknown HTTP engine '" + engine + "'");
    configuration.http_engine = engine;
    world_updated(Component::Configuration);
    publish_http_config(world::HttpConfigUpdate{.engine = engine});
  } else if (event == RETAIN_PRINTJOBS_UPDATE) {
    configuration.retain_printjobs = payload_as<bool>(payload);
    world_updated(Component::Configuration);
  } else if (event == UPDATE_ACCOUNT) {
    update_account(payload_as<std::shared_ptr<world::Account>>(payload));
  } else if (event == UPDATE_CONNECTION) {
    world.state.connection = payload_as<world::Connection>(payload);
    world_updated(Component::Connection);
  } else if (event == UPDATE_PRINTJOB) {
    update_printjob(payload_as<PrintJobStatus>(payload));
  } else if (event == REQUEST_DISCONNECT) {
    client_.send(event, payload);
  } else if (event == REQUEST_CONNECT) {
    client_.send(event, payload);
  } else if (event == REQUEST_LOGOUT) {
    const Json& request = payload_as<Json>(payload);
    std::shared_ptr<world::Account> account = configuration.account;
    // The account is shared with the configuration, so the key is cleared in the world at once.
    // The UPDATE_ACCOUNT event that follows saves and announces this, and brings up the welcome
    // window because no key is left.
    account->set_client_key(std::nullopt);
    send_self(UPDATE_ACCOUNT, account);
    client_.send(REQUEST_DISCONNECT, json_text(request.at("reason")));
  } else if (event == REQUEST_SHUTDOWN) {
    // The queue takes only what the runner understands, so the type is checked first.
    main_loop_queue_->put(payload_as<world::Exit>(payload));
  } else if (event == OPEN_BROWSER) {
    open_browser(payload_as<std::string>(payload));
  } else if (event == LOG_TO_GUI) {
    // Goes out under the name it came in by. This does not loop, because before() does not
    // subscribe to this topic.
    publish(LOG_TO_GUI, payload);
  } else if (event == REQUEST_SEND_LOGS_TO_SERVER) {
    const auto& [reason, request_id] = payload_as<SendLogsRequest>(payload);
    (void)reason;
    request_send_logs_to_server(request_id);
  } else if (event == SENT_LOGS_UPDATE) {
    const auto& [request_id, data] = payload_as<SentLogsData>(payload);
    sent_logs_update(request_id, data);
  } else if (event == ADD_DEVICE_WHITELIST) {
    configuration.scales_settings.whitelist.insert(payload_as<Json>(payload));
    world_updated(Component::ScalesSettings);
  } else if (event == RENAME_SCALES_DEVICE) {
    rename_scales_device(payload_as<Json>(payload));
  } else if (event == weighingscales::SCALES_ENABLED) {
    const bool enabled = payload_as<bool>(payload);
    configuration.scales_settings.enabled = enabled;
    logger_->info("scales_enabled -> %s", bool_text(enabled));
    world_updated(Component::ScalesSettings);
  } else {
    unhandled(event, payload);
  }
}

// Logs the event name only; the payload is left out of the line.
void CoreAgent::unhandled(const std::string& event, const Payload& /*payload*/) {
  logger_->warning("UNHANDLED %s", event);
}

// The whole device value is the key for its name, so an entry is found only by an equal device
// value. A null name removes the entry; any other name is turned into text and replaces the one
// before.
void CoreAgent::rename_scales_device(const Json& payload) {
  auto [device, name] = undict(payload, "device", "name");
  world::ScalesSettings& scales_settings = world_->configuration.scales_settings;
  if (name.is_null()) {
    // Json::value() throws on anything but an object, so other device values get a null product
    // name, which serves only the log line.
    const Json product_name = device.is_object() ? device.value("product_name", Json()) : Json();
    logger_->info("UNNAMING DEVICE '%s'", json_text(product_name));
    scales_settings.device_names.erase(device);
  } else {
    const std::string text = json_text(name);
    logger_->info("RENAMING DEVICE to '%s'", text);
    scales_settings.device_names[device] = text;
  }
  world_updated(Component::ScalesSettings);
}

void CoreAgent::open_browser(const std::string& request_id) {
  // The id comes from the server: it must not reach another path or the query of the URL.
  if (!is_plain_path_segment(request_id)) {
    // Dumping the id as JSON escapes line breaks and control characters, and the replace handler
    // substitutes invalid UTF-8 where the default would throw.
    logger_->warning("Refused to open request %s: not a plain id",
                     Json(request_id).dump(-1, ' ', false, Json::error_handler_t::replace));
    return;
  }
  const std::string url = url_factory_->get("request/" + request_id);
  open_in_browser(url);
}

// The thread captures no pointer to this agent. It reports through the mailbox and the preferences
// channel, so changes to the world stay in receive().
void CoreAgent::request_send_logs_to_server(const std::string& request_id) {
  const std::string url = url_factory_->get("logs/submit");
  std::shared_ptr<log_sender::LogSender> log_sender = (*log_sender_factory_)(logs_dir_, url);
  log_sender->start(*http_config_);
  actors::Mailbox mailbox = context().system_ref.get_mailbox(context().agent_ref, "core_logs_sender_mailbox");
  // The thread is never joined: it holds what it touches, the logger too, so nothing it uses
  // is destroyed under it while the process exits.
  std::thread([queue = log_sender->queue, request_id, preferences = preferences_, mailbox,
               logger = logs::logger("core")] {
    // An exception leaving a thread's function would end the process through std::terminate, so
    // everything is caught and logged here.
    try {
      handle_log_submission(queue, request_id, preferences, mailbox);
    } catch (...) {
      logger->exception("Log submission thread ended");
    }
  }).detach();
}

// Turns the pair sent by the upload thread into the named struct that subscribers get, under the
// same topic name.
void CoreAgent::sent_logs_update(const std::string& request_id,
                                 const std::optional<log_sender::Report>& data) {
  publish(SENT_LOGS_UPDATE, SentLogsUpdate{request_id, data});
}

// Reports one status three ways without touching the world. Job 7 with status "done" and message
// "Printed" gives the line "PrintJob id 7; Printed.", while the server gets id, status and message
// as separate fields.
void CoreAgent::update_printjob(const PrintJobStatus& status) {
  const std::string text = fmt::format("PrintJob id {}; {}.", status.job_id, status.message);
  send_self(LOG_TO_GUI, GuiLog{GuiLogEvent::UPDATE_PRINTJOB, text});
  publish(NEW_PRINTJOB_STATE, status);
  Json body;
  body["id"] = status.job_id;
  body["status"] = status.status;
  body["message"] = status.message;
  client_.send(SEND_SERVER, Json{{"event", "printjob.status"}, {"payload", body}});
}

// Publishing comes before saving, so subscribers learn of the change even if the save fails. They
// get a clone, which later edits of the world do not alter.
void CoreAgent::world_updated(Component component) {
  publish(WORLD_CHANGED, WorldChanged{world_->clone(), component});
  // With no default case, a compiler can warn when a new component is not sorted into saved or
  // unsaved. A save hands over the whole world, not just the component named.
  switch (component) {
    case Component::Account:
    case Component::Configuration:
    case Component::PrinterSettings:
    case Component::Proxy:
    case Component::SerialScales:
    case Component::ScalesSettings: try { world_store_->set(*world_);
      } catch (const world::WorldStoreError& error) {
        logger_->error("Failed to save world because: %s", error.what());
      }
      break;
    // These two live in world.state rather than in the configuration, and their changes are
    // announced without a save.
    case Component::PrinterStatus:
    case Component::Connection: break;
  }
}

// The world is updated and announced before the windows are switched. A missing key and an empty
// one count the same: both lead to the welcome window.
void CoreAgent::update_account(const std::shared_ptr<world::Account>& account) {
  if (!account) throw AssertionError("payload is not an Account but None");
  world_->configuration.account = account;
  world_updated(Component::Account);
  publish(UPDATE_ACCOUNT, account);
  const std::optional<std::string> client_key = account->client_key();
  if (client_key && !client_key->empty()) {
    // The window that gets false is told first, and both messages carry the state of the window
    // that gets true.
    welcome_.send(USR_SHOW_APP, GuiShowApp{false, false, GuiState::preferences});
    preferences_.send(USR_SHOW_APP, GuiShowApp{true, false, GuiState::preferences});
  } else {
    preferences_.send(USR_SHOW_APP, GuiShowApp{false, false, GuiState::welcome});
    welcome_.send(USR_SHOW_APP, GuiShowApp{true, false, GuiState::welcome});
  }
}

// The update is applied to a clone, so holders of the earlier object see no change. The member is
// replaced before the log line, which therefore shows the new settings.
void CoreAgent::publish_http_config(const world::HttpConfigUpdate& what) {
  http_config_ = std::make_shared<world::HttpConfig>(world::updated(http_config_->clone(), what));
  logger_->info("HttpConfig changed; %s -> %s", what.to_string(), http_config_->to_string());
  publish(HTTP_CONFIG_UPDATE, http_config_);
}

// Needs pubsub_, so it works only once before() has run.
void CoreAgent::publish(const std::string& topic, Payload value) {
  pubsub_.send(actors::PubSubAgent::PUBLISH, actors::Publish{topic, std::move(value)});
}

}  // namespace korvalith::core
