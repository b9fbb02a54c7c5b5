#include "gateway/request.h"

#include <utility>

#include "base/json_read.h"

namespace kivra::gateway {
namespace json = boost::json;

namespace {

// The validated fields of one request, pointing into the value that was read.
struct RequestFields {
  Operation operation;
  const json::object* params = nullptr;  // nullptr: absent
  const json::object* query = nullptr;   // nullptr: absent
  const json::object* body = nullptr;    // nullptr: absent or null
  std::optional<bool> remember;
};

std::expected<RequestFields, std::string> read_fields(const json::value& value) {
  auto reader = RecordReader::open(value, "GatewayRequest", kGatewayRequestFields);
  if (!reader) return std::unexpected(std::move(reader.error()));

  auto operation_value = reader->required_value("operation");
  if (!operation_value) return std::unexpected(std::move(operation_value.error()));
  auto operation = read_operation(**operation_value);
  if (!operation) return std::unexpected("field `operation`: " + operation.error());

  // In the array form every field is present, so `optional_object` refuses null there as well.
  auto params = reader->optional_object("params");
  if (!params) return std::unexpected(std::move(params.error()));
  auto query = reader->optional_object("query");
  if (!query) return std::unexpected(std::move(query.error()));
  auto body = reader->nullable_object("body");
  if (!body) return std::unexpected(std::move(body.error()));
  auto remember = reader->nullable_bool("remember");
  if (!remember) return std::unexpected(std::move(remember.error()));

  return RequestFields{*operation, *params, *query, *body, *remember};
}

}  // namespace

std::expected<Operation, std::string> match_operation_name(std::string_view name) {
  // The string form of an operation is its name, so the one variant reader words every refusal.
  return read_operation(json::value(json::string_view(name.data(), name.size())));
}

std::expected<Operation, std::string> read_operation(const json::value& value) {
  auto index = read_unit_variant(value, operation_names());
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Operation>(*index);
}

std::expected<GatewayRequest, std::string> read_gateway_request(const json::value& value) {
  auto fields = read_fields(value);
  if (!fields) return std::unexpected(std::move(fields.error()));
  GatewayRequest request;
  request.operation = fields->operation;
  if (fields->params != nullptr) request.params = *fields->params;
  if (fields->query != nullptr) request.query = *fields->query;
  if (fields->body != nullptr) request.body = *fields->body;
  request.remember = fields->remember;
  return request;
}

std::expected<GatewayRequest, std::string> read_gateway_request(json::value&& value) {
  auto fields = read_fields(value);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // The pointers lead into `value`, which the caller handed over and which is not const: moving out
  // of the objects they name is sound.
  const auto take = [](const json::object* object) { return std::move(const_cast<json::object&>(*object)); };
  GatewayRequest request;
  request.operation = fields->operation;
  if (fields->params != nullptr) request.params = take(fields->params);
  if (fields->query != nullptr) request.query = take(fields->query);
  if (fields->body != nullptr) request.body = take(fields->body);
  request.remember = fields->remember;
  return request;
}

}  // namespace kivra::gateway
