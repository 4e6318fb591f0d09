#include "support/dev_service_client.hpp"

#include <stdexcept>

#include "dev_service/frames.hpp"
#include "korvalith/net/connector.hpp"

namespace korvalith::test {

DevServiceClient::DevServiceClient(const dev_service::DevService& service, double timeout) {
  net::ConnectOptions options;
  options.trust.ca_file = service.ca_file();
  options.timeout = timeout;
  socket_ = net::connect_tls("127.0.0.1", service.connection_port(), options);
  socket_->set_timeout(timeout);
}

void DevServiceClient::send(const std::string& type, const Json& payload) {
  send_raw(dev_service::encode_frame(type, payload));
}

void DevServiceClient::send_raw(const std::string& bytes) {
  socket_->send_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string DevServiceClient::read_raw(size_t size) {
  std::string data(size, '\0');
  socket_->recv_exact(std::span(reinterpret_cast<std::uint8_t*>(data.data()), size));
  return data;
}

std::pair<std::string, Json> DevServiceClient::read(bool keep_heartbeats) {
  for (;;) {
    std::string header = read_raw(8);
    if (header.substr(0, 2) != "{(" || header.substr(6) != ")}")
      throw std::runtime_error("bad header from service");
    size_t size = 0;
    for (int i = 2; i < 6; ++i) size = (size << 8) | static_cast<unsigned char>(header[i]);
    auto frame = dev_service::check_body(read_raw(size));
    if (frame.type == "HEARTBEAT" && !keep_heartbeats) continue;
    return {frame.type, frame.payload};
  }
}

bool DevServiceClient::closed_by_peer(double timeout) {
  socket_->set_timeout(timeout);
  try {
    std::uint8_t byte;
    for (;;) {
      if (socket_->recv(std::span(&byte, 1)) == 0) return true;
    }
  } catch (const TimeoutError&) {
    return false;
  } catch (const OsError&) {
    return true;  // reset
  } catch (const TlsError&) {
    return true;
  }
}

bool DevServiceClient::silent_for(double timeout) {
  socket_->set_timeout(timeout);
  try {
    std::uint8_t byte;
    socket_->recv(std::span(&byte, 1));
    return false;
  } catch (const TimeoutError&) {
    return true;
  }
}

Json authenticate_payload(const std::string& email, const std::string& client_key) {
  Json p = Json::object();
  p["email"] = email;
  p["computerName"] = "test-pc";
  p["clientKey"] = client_key;
  p["inet"] = "127.0.0.1";
  p["worldUuid"] = "0b6f2c1e-3c55-4a55-9a59-2f4d3f0c1a11";
  p["instanceUuid"] = "7e1d8c3a-93a4-4f0b-8d0e-5b0b8e3c2d22";
  p["connectionId"] = "5d9c1f7e-2a4b-4c6d-8e0f-1a2b3c4d5e6f";
  p["hostname"] = "test-host";
  p["username"] = "tester";
  p["version"] = "0.1.0";
  p["edition"] = "develop";
  p["clientSessionId"] = "9f8e7d6c-5b4a-4321-9fed-cba987654321";
  return p;
}

Json handshake(DevServiceClient& client, const std::string& email, const std::string& client_key) {
  auto [type, payload] = client.read();
  if (type != "authentication") throw std::runtime_error("expected authentication, got " + type);
  client.send("authenticate", authenticate_payload(email, client_key));
  auto [reply, body] = client.read();
  if (reply != "authenticate.response")
    throw std::runtime_error("expected authenticate.response, got " + reply);
  return body;
}

}  // namespace korvalith::test
