#include "gateway/local_operation.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "gateway/operation.h"

namespace kivra::gateway {

namespace json = boost::json;

namespace {

// The consent in Russian and in English: the same six paragraphs in the same order (terms, lawful use
// and the user's responsibility, the service as it is, the limits of liability, the account data
// processed and why, the precedence of mandatory law). The deployment replaces the wording with its own
// legal text; the layout and the version stay.
constexpr std::array<std::string_view, 6> kOfferRussian = {
    "Регистрируясь, вы принимаете условия использования сервиса в той мере, в какой это допускает "
    "применимое законодательство.",
    "Вы обязуетесь использовать сервис только законным образом и сами отвечаете за сообщения, файлы, имена "
    "и описания, которые создаёте или отправляете.",
    "Сервис предоставляется «как есть», без гарантии бесперебойной или безошибочной работы.",
    "Ответственность оператора ограничена пределами, которые допускает применимое законодательство; "
    "оператор не отвечает за косвенные убытки и упущенную выгоду, если закон не требует иного.",
    "Для работы учётной записи обрабатываются адрес электронной почты или номер телефона, пароль в виде "
    "защищённого хеша, данные сеансов и технические данные учётной записи: для регистрации, входа, защиты "
    "учётной записи и работы сервиса.",
    "Обязательные нормы законодательства имеют приоритет над этим уведомлением.",
};

constexpr std::array<std::string_view, 6> kOfferEnglish = {
    "By registering you accept the terms of use of the service to the extent the applicable law permits.",
    "You undertake to use the service lawfully and are responsible for the messages, files, names and "
    "descriptions you create or send.",
    "The service is provided as it is, without a guarantee of uninterrupted or error-free operation.",
    "The operator's liability is limited to the extent the applicable law permits; the operator is not "
    "liable for indirect damages or lost profits unless the law requires otherwise.",
    "To run your account, your e-mail address or phone number, your password as a protected hash, session "
    "data and technical account data are processed: for registration, sign-in, the protection of the "
    "account and the operation of the service.",
    "Mandatory rules of law take precedence over this notice.",
};

std::string join_paragraphs(const std::array<std::string_view, 6>& paragraphs) {
  std::string text;
  for (const auto& paragraph : paragraphs) {
    if (!text.empty()) text += "\r\n\r\n";
    text += paragraph;
  }
  return text;
}

}  // namespace

json::object build_registration_offer() {
  json::object offer;
  offer["text"] = join_paragraphs(kOfferRussian);
  offer["text_en"] = join_paragraphs(kOfferEnglish);
  offer["version"] = kRegistrationOfferVersion;
  return offer;
}

std::optional<Result<GatewayReply>> answer_local_operation(const GatewayRequest& request) {
  if (request.operation != Operation::registration_offer) return std::nullopt;
  if (!request.params.empty() || !request.query.empty() || request.body || request.remember) {
    return Result<GatewayReply>(fail(Code::invalid_request));
  }
  return Result<GatewayReply>(GatewayReply{200, json::value(build_registration_offer())});
}

}  // namespace kivra::gateway
