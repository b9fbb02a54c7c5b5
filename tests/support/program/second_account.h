// The seeded second account of the development gateway, writing into the direct chat it shares with the
// demo account through the gateway itself, as its own client would: for whole-program journeys that
// need a message to arrive live in that chat of 300 messages. Signs in once, on its first message.
#pragma once

#include <boost/json/value.hpp>

#include <string>

#include "base/json_parse.h"
#include "base/json_write.h"
#include "dev_gateway/gateway.h"

namespace kivra::test {

class SecondAccount {
 public:
  explicit SecondAccount(dev_gateway::DevGateway& gateway) : gateway_(gateway) {}

  // Writes `text`; answers the gateway's status (the sign-in's when that failed).
  unsigned writes(const std::string& text) {
    if (token_.empty()) {
      const auto& second = gateway_.seed().second;
      dev_gateway::HttpRequest login;
      login.method = "POST";
      login.target = "/v1/auth/login";
      login.headers = {{"Content-Type", "application/json"}};
      login.body = serialize_compact(boost::json::value{{"identifier", second.email}, {"password", second.password}});
      const auto reply = gateway_.handle(login);
      const auto body = parse_json(reply.body_text());
      if (reply.status != 200 || !body || !body->is_object() || !body->as_object().contains("access_token")) return reply.status;
      token_ = body->at("access_token").as_string().c_str();
    }
    dev_gateway::HttpRequest send;
    send.method = "POST";
    send.target = "/v1/chats/" + gateway_.seed().direct_chat_id + "/messages";
    send.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
    send.body = serialize_compact(boost::json::value{{"body", text}});
    return gateway_.handle(send).status;
  }

 private:
  dev_gateway::DevGateway& gateway_;
  std::string token_;
};

}  // namespace kivra::test
