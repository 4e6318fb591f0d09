#pragma once

// Event names of the core agent. Every component names its messages to and from
// "core" with these; the values are the wire of the actor system, keep them stable. They sit
// here, below the client agent that sends and subscribes to them; core/events.hpp gives them
// their core:: names.

namespace korvalith::defs::core_events {

inline constexpr const char* PRINTER_SETTINGS_CHANGED = "printer_settings_changed";
inline constexpr const char* PRINTERS_CHANGED = "printers_changed";
inline constexpr const char* UPDATE_CONNECTION = "update_connection";
inline constexpr const char* RENAME_SCALES_DEVICE = "rename_scales_device";
inline constexpr const char* SERIAL_SCALE_DEVICES_CHANGED = "serial_scale_devices_changed";
inline constexpr const char* UPDATE_ACCOUNT = "update_account";
inline constexpr const char* UPDATE_PRINTJOB = "update_printjob";
inline constexpr const char* NEW_PRINTJOB_STATE = "new_printjob_state";
inline constexpr const char* WORLD_CHANGED = "world_changed";
inline constexpr const char* SEND_SERVER = "send";
inline constexpr const char* REQUEST_CONNECT = "request_connect";
inline constexpr const char* REQUEST_DISCONNECT = "request_disconnect";
inline constexpr const char* REQUEST_LOGOUT = "request_logout";
inline constexpr const char* REQUEST_SHUTDOWN = "request_shutdown";
inline constexpr const char* ADD_DEVICE_WHITELIST = "add_device_whitelist";
inline constexpr const char* REQUEST_SEND_LOGS_TO_SERVER = "send_logs";
inline constexpr const char* SENT_LOGS_TO_SERVER = "sent_logs_to_server";
inline constexpr const char* SENT_LOGS_UPDATE = "sent_logs_update";
inline constexpr const char* LOG_TO_GUI = "log_to_gui";
inline constexpr const char* USR_SHOW_APP = "usr_show_app";
inline constexpr const char* OPEN_BROWSER = "open_browser";
inline constexpr const char* GET_PROCESS_INFO = "get_process_info";
inline constexpr const char* PROCESS_INFO = "process_info";
inline constexpr const char* PROXY_UPDATE = "proxy_update";
inline constexpr const char* SSL_VERIFY_UPDATE = "ssl_verify_update";
inline constexpr const char* HTTP_ENGINE_UPDATE = "http_engine_update";
inline constexpr const char* HTTP_CONFIG_UPDATE = "http_config_update";
inline constexpr const char* RETAIN_PRINTJOBS_UPDATE = "retain_printjobs_update";
inline constexpr const char* LEAKED_THREAD = "leaked_thread";

}  // namespace korvalith::defs::core_events
