/*
 * Builds the text of an automatic answer and carries out a reply job. The first member other than
 * the sender who answers automatically raises its receipt to the received message and posts a
 * reply that refers to it.
 */
#include "dev_gateway/reply_generator.h"

#include "dev_gateway/messaging.h"

namespace kivra::dev_gateway {

std::string generated_reply_text(std::string_view body, bool has_attachments) {
  const std::string_view text = trim(body);
  if (text.empty()) {
    return has_attachments ? "Спасибо, вложение получила." : "Получила ваше сообщение.";
  }
  // Quotes at most the first 80 characters of the trimmed body. The ellipsis is added only when
  // something was cut, for example a 100-character body.
  std::string quoted(first_characters(text, 80));
  if (quoted.size() < text.size()) quoted += "…";
  return "Получила: «" + quoted + "». Отвечаю автоматически.";
}

void answer(Store& store, const ReplyJob& job, Millis now, Effects& effects) {
  const auto ref = store.message(job.message_id);
  const auto chat = store.chat_index(job.chat_id);
  // The job's message must still exist and must belong to the job's chat.
  if (!ref || !chat || ref->chat != *chat) return;
  const Conversation& conversation = store.chats[*chat];
  const Message& received = conversation.at(ref->sequence);
  if (received.deleted) return;
  for (const auto& member : conversation.members) {
    const AccountIndex account = member.account;
    // Only the first member that answers automatically replies. If that member may not post, the
    // job ends without even a receipt.
    if (account == received.sender || !store.accounts[account].answers_automatically) continue;
    if (!can_post(conversation, account)) return;
    // Both delivered and read are raised to the message's sequence before the reply is appended.
    raise_receipt(store, *chat, account, ref->sequence, ref->sequence, effects);
    NewMessage reply;
    reply.body = generated_reply_text(received.body, !received.attachments.empty());
    reply.reply_to = ref->sequence;
    append_message(store, *chat, account, std::move(reply), now, effects);
    return;
  }
}

}  // namespace kivra::dev_gateway
