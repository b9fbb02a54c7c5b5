/*
 * Fills a Store with a fixed set of demo accounts, contacts, chats, messages and files, all dated
 * backward from a given time now, and reports what it made in a SeedSummary. Seeder holds the
 * store, now and one Effects object with event collection off, and routes every message, edit,
 * deletion, receipt and closing through the shared messaging functions with that object.
 * seed_demo_data creates the accounts first, because every later step refers to them by index, and
 * then builds the chats one after another. The team group must come before the direct chat, whose
 * message 60 forwards a team message. describe() turns the summary into printable lines.
 */
#include "dev_gateway/seed.h"

#include <boost/json/object.hpp>

#include <array>
#include <memory>
#include <utility>

#include "base/base64.h"
#include "dev_gateway/auth.h"
#include "dev_gateway/media_samples.h"
#include "dev_gateway/messaging.h"

namespace kivra::dev_gateway {

namespace {

// All times are Millis. Each seed timestamp is now minus whole days, hours or minutes built from
// these three constants.
constexpr Millis kMinute = 60'000;
constexpr Millis kHour = 60 * kMinute;
constexpr Millis kDay = 24 * kHour;

struct Person {
  std::string_view id;
  std::string_view email;
  std::string_view display_name;
  std::string_view nickname;
  std::string_view status;
  Rgb color;
};

class Seeder {
 public:
  // Turning off event collection means the append, edit, delete, receipt and close calls below
  // update the store without gathering events; the one effects_ object is reused by every call.
  Seeder(Store& store, Millis now) : store_(store), now_(now) { effects_.collect_events = false; }

  // Each account gets its own 12-character random salt, and only the salted hash of the password
  // is stored. It is dated 30 days before now and gets a PNG avatar generated from who.color. The
  // returned index is what chats, contacts and messages use afterwards.
  AccountIndex person(const Person& who, const std::string& password) {
    Account account;
    account.id = who.id;
    account.email = who.email;
    account.salt = random_text(12);
    account.password_hash = password_hash(account.salt, password);
    account.display_name = who.display_name;
    account.nickname = who.nickname;
    account.status_text = who.status;
    account.created_at = now_ - 30 * kDay;
    account.avatar = Image{"image/png", std::make_shared<const std::string>(avatar_png(who.color))};
    return store_.add_account(std::move(account));
  }

  // The member roles are plain strings passed through unchanged. An owner is optional and defaults
  // to kNoAccount. A new chat's updated_at starts equal to created_at.
  ChatIndex chat(std::string id, ChatType type, Millis created, std::vector<std::pair<AccountIndex, std::string>> members,
                 std::string name = {}, std::string description = {}, AccountIndex owner = kNoAccount) {
    Conversation conversation;
    conversation.id = std::move(id);
    conversation.type = type;
    conversation.name = std::move(name);
    conversation.description = std::move(description);
    conversation.owner = owner;
    conversation.created_at = conversation.updated_at = created;
    for (auto& [account, role] : members) conversation.members.push_back(Member{account, std::move(role)});
    return store_.add_chat(std::move(conversation));
  }

  // The body argument always overwrites extra.body, so callers put only replies, forwards,
  // attachments or root_post in extra.
  MessageRef say(ChatIndex chat, AccountIndex sender, std::string body, Millis at, NewMessage extra = {}) {
    extra.body = std::move(body);
    return append_message(store_, chat, sender, std::move(extra), at, effects_);
  }

  // The returned Attachment is built before the Asset is moved into store_.assets, because it
  // copies the id, kind, mime type, size and filename from that Asset. created_at and ready_at are
  // both set to the same time at.
  Attachment asset(std::string id, AccountIndex owner, std::string kind, std::string mime, std::string filename,
                   std::string bytes, boost::json::object metadata, Millis at) {
    Asset asset;
    asset.id = std::move(id);
    asset.owner = owner;
    asset.kind = std::move(kind);
    asset.mime_type = std::move(mime);
    asset.filename = std::move(filename);
    asset.metadata = std::move(metadata);
    asset.bytes = std::make_shared<const std::string>(std::move(bytes));
    asset.created_at = asset.ready_at = at;
    Attachment attachment{asset.id, asset.kind, asset.mime_type, asset.bytes->size(), asset.filename};
    store_.assets.emplace(asset.id, std::move(asset));
    return attachment;
  }

  // The same sequence is passed as both sequence arguments of raise_receipt.
  void read_up_to(ChatIndex chat, AccountIndex account, std::int64_t sequence) {
    raise_receipt(store_, chat, account, sequence, sequence, effects_);
  }
  void edit(MessageRef ref, std::string body, Millis at) { edit_message(store_, ref.chat, ref.sequence, std::move(body), at, effects_); }
  void remove(MessageRef ref, Millis at) { delete_message(store_, ref.chat, ref.sequence, at, effects_); }
  void close(ChatIndex chat, Millis at) { close_chat(store_, chat, at, effects_); }
  // Adds contacts in one direction only. Demo listing Вера does not put demo in Вера's list, so
  // each side of a friendship needs its own call.
  void befriend(AccountIndex account, std::initializer_list<AccountIndex> contacts) {
    for (const auto contact : contacts) store_.accounts[account].contacts.push_back(contact);
  }

  Store& store() { return store_; }
  Millis now() const { return now_; }

 private:
  Store& store_;
  Millis now_;
  Effects effects_;
};

// 36 lines of small talk. The direct chat picks line n % 36 for message n, so the lines repeat
// every 36 messages.
constexpr std::array<std::string_view, 36> kSmallTalk = {
    "Как дела?",
    "Всё хорошо, спасибо! Работаю над новым проектом.",
    "Что за проект?",
    "Делаем настольный мессенджер. Скоро покажу.",
    "Звучит интересно!",
    "Посмотри, когда будет минутка.",
    "Сегодня не успею, завтра точно.",
    "Договорились.",
    "Ты видела новости про обновление?",
    "Да, читала утром. Много всего поменялось.",
    "Мне больше всего понравился новый поиск.",
    "Поиск правда стал быстрее.",
    "Кстати, во сколько завтра созвон?",
    "В десять, как обычно.",
    "Отлично, буду.",
    "Не забудь взять заметки с прошлой встречи.",
    "Уже положила в папку.",
    "Спасибо!",
    "Как прошли выходные?",
    "Ездили за город, было здорово.",
    "Завидую! У меня всё дома.",
    "В следующий раз поехали вместе.",
    "С радостью.",
    "Получил твой отчёт, очень подробно.",
    "Старалась. Там есть пара вопросов в конце.",
    "Посмотрю и отвечу.",
    "Хорошо, не торопись.",
    "Погода сегодня отличная.",
    "Да, наконец-то солнце.",
    "Пойдёшь гулять вечером?",
    "Если не задержусь на работе.",
    "Напиши, когда освободишься.",
    "Обязательно.",
    "Я нашла хорошую книгу, могу дать почитать.",
    "Давай! Какая?",
    "Про историю связи, от телеграфа до наших дней.",
};

// Puts 24 random characters in front of the plain text and encodes the result in base64. The
// stored body therefore never equals the plain marker, and two seeds give different text.
std::string sealed_text(std::string_view plain) { return encode_base64_standard(random_text(24) + std::string(plain)); }

}  // namespace

// Four lines: the two accounts whose passwords are known, what was seeded (with the actual
// direct_messages count), and the account that replies on its own.
std::vector<std::string> SeedSummary::describe() const {
  return {
      "account: " + demo.email + " / " + demo.password + " (" + demo.display_name + ")",
      "account: " + second.email + " / " + second.password + " (" + second.display_name + ")",
      "seed: contacts, a direct chat with " + std::to_string(direct_messages) +
          " messages over six days (a photo, a PDF and a voice clip among them), a group of three, a closed "
          "group, a channel with posts and comments, a secret chat, a group and a channel to join",
      "reply generator: " + answering_name + " answers every message sent to her in a direct chat",
  };
}

SeedSummary seed_demo_data(Store& store, Millis now) {
  Seeder seed(store, now);
  SeedSummary summary;
  // Only these two passwords are reported. The other five accounts get random 18-character
  // passwords, so nobody can sign in as them with a known password.
  summary.demo = {"usr_demo", "demo@example.com", "demo-password", "Демо Пользователь"};
  summary.second = {"usr_maria", "maria@example.com", "maria-password", "Мария Иванова"};

  const AccountIndex demo = seed.person(
      {"usr_demo", "demo@example.com", "Демо Пользователь", "demo", "Пробую Вирк", {58, 110, 220}}, summary.demo.password);
  const AccountIndex maria = seed.person(
      {"usr_maria", "maria@example.com", "Мария Иванова", "maria", "На связи", {214, 84, 120}}, summary.second.password);
  const AccountIndex alice = seed.person(
      {"usr_alice", "alice@example.com", "Алиса Автоответчик", "alice", "Отвечаю на всё", {240, 160, 40}},
      random_text(18));
  const AccountIndex boris =
      seed.person({"usr_boris", "boris@example.com", "Борис Петров", "boris", "", {60, 160, 110}}, random_text(18));
  const AccountIndex vera = seed.person(
      {"usr_vera", "vera@example.com", "Вера Соколова", "vera", "Веду канал новостей", {130, 90, 200}}, random_text(18));
  seed.person({"usr_grigory", "grigory@example.com", "Григорий Орлов", "grigory", "", {120, 120, 120}}, random_text(18));
  seed.person({"usr_darya", "darya@example.com", "Дарья Белова", "darya", "В отпуске", {200, 120, 60}}, random_text(18));
  // Алиса is the only account that answers automatically, and Вера is the only one that can be
  // found by e-mail address.
  store.accounts[alice].answers_automatically = true;
  store.accounts[vera].discoverable_by_email = true;
  summary.answering_id = "usr_alice";
  summary.answering_name = "Алиса Автоответчик";

  seed.befriend(demo, {maria, alice, boris, vera});
  seed.befriend(maria, {demo, boris});
  seed.befriend(alice, {demo});

  // A group of three with an avatar, its history over several days.
  const Attachment team_picture = seed.asset("ast_seed_team", demo, "photo", "image/png", "team.png",
                                             avatar_png({58, 110, 220}), {{"width", 96}, {"height", 96}}, now - 10 * kDay);
  summary.group_id = "grp_team";
  const ChatIndex team = seed.chat("grp_team", ChatType::group, now - 10 * kDay,
                                   {{demo, "admin"}, {maria, "member"}, {boris, "member"}}, "Команда Вирка",
                                   "Рабочие вопросы и планы", demo);
  store.chats[team].avatar_asset_id = team_picture.asset_id;
  const std::array<std::pair<AccountIndex, std::string_view>, 8> team_talk = {{
      {demo, "Всем привет! Здесь обсуждаем выпуск."},
      {boris, "Привет! Сборка для тестов готова."},
      {maria, "Я проверю сегодня вечером."},
      {demo, "Главное — поиск и вложения."},
      {boris, "Вложения уже работают, проверьте PDF."},
      {maria, "PDF открылся, всё отлично."},
      {demo, "Тогда готовимся к выпуску в пятницу."},
      {boris, "Договорились."},
  }};
  MessageRef team_plan{};
  // 30 messages cycle through the 8 lines, one every 5 hours from 9 days ago. The last one (i =
  // 29) lands 145 hours later, about 71 hours before now. The message at i = 6 is the Friday plan,
  // kept so the direct chat can forward it.
  for (std::size_t i = 0; i < 30; ++i) {
    const auto& [who, text] = team_talk[i % team_talk.size()];
    const auto ref = seed.say(team, who, std::string(text), now - 9 * kDay + static_cast<Millis>(i) * 5 * kHour);
    if (i == 6) team_plan = ref;
  }
  // Demo's read mark stops at 28 of the 30 team messages, while Мария's covers all of them.
  seed.read_up_to(team, demo, 28);
  seed.read_up_to(team, maria, 30);

  // The direct chat of the two accounts: 300 messages over six days.
  summary.direct_chat_id = "dch_demo_maria";
  const ChatIndex direct = seed.chat("dch_demo_maria", ChatType::direct, now - 7 * kDay, {{demo, "member"}, {maria, "member"}});
  const Attachment photo = seed.asset("ast_seed_photo", maria, "photo", "image/png", "walk.png",
                                      sample_photo_png(480, 320), {{"width", 480}, {"height", 320}}, now - 4 * kDay);
  const Attachment report = seed.asset("ast_seed_report", demo, "file", "application/pdf", "weekly-report.pdf",
                                       sample_pdf("Virk weekly report"), {}, now - 3 * kDay);
  const Attachment voice = seed.asset("ast_seed_voice", maria, "voice", "audio/wav", "voice.wav",
                                      sample_voice_wav(2400), {{"duration_millis", 2400}, {"codec", "opus"}},
                                      now - 2 * kDay);
  summary.photo_asset_id = photo.asset_id;
  summary.pdf_asset_id = report.asset_id;
  summary.voice_asset_id = voice.asset_id;
  summary.direct_messages = 300;
  summary.first_direct_body = "Привет! Это начало нашей переписки.";
  const Millis start = now - 6 * kDay;
  // The 300 messages are spaced evenly so the last one falls one hour before now: (6 days − 1
  // hour) / 300 = 514,800,000 / 300 = 1,716,000 ms, about 28.6 minutes apart.
  const Millis step = (6 * kDay - kHour) / 300;
  for (std::uint32_t n = 1; n <= 300; ++n) {
    const Millis at = start + static_cast<Millis>(n) * step;
    // The first message is demo's and the second Мария's. Messages 296 to 300 are always Мария's.
    // Every other n is demo's when (n × 7) % 11 < 5. For example, n = 5 gives 35 % 11 = 2 (demo),
    // and n = 4 gives 28 % 11 = 6 (Мария).
    const bool from_demo = n == 1 || (n != 2 && n < 296 && (n * 7) % 11 < 5);
    const AccountIndex who = from_demo ? demo : maria;
    NewMessage extra;
    std::string body(kSmallTalk[n % kSmallTalk.size()]);
    if (n == 1) body = summary.first_direct_body;
    if (n == 2) body = "Привет! Рада, что ты теперь в Вирке.";
    // Message 12 replies to sequence 10 of this same chat.
    if (n == 12) extra.reply_to = 10;
    if (n == 60) {
      body = "Смотри, что решили в команде:";
      extra.forwarded_from = team_plan;
    }
    if (n == 100) {
      body = "Фото с прогулки";
      extra.attachments = {photo};
    }
    if (n == 150) {
      body = "Отчёт за неделю";
      extra.attachments = {report};
    }
    if (n == 200) {
      // The voice clip goes out with an empty body and the attachment alone.
      body.clear();
      extra.attachments = {voice};
    }
    if (n == 300) body = "До завтра!";
    // The photo and the voice clip are Мария's, the report the demo account's.
    const AccountIndex sender = n == 100 || n == 200 ? maria : n == 150 ? demo : who;
    const auto ref = seed.say(direct, sender, std::move(body), at, std::move(extra));
    // Message 42 was sent as kSmallTalk[42 % 36] = kSmallTalk[6]. The edit three minutes later
    // keeps that same line and adds a suffix. Message 77 is deleted one minute after it was sent.
    if (n == 42) seed.edit(ref, std::string(kSmallTalk[42 % kSmallTalk.size()]) + " (исправлено)", at + 3 * kMinute);
    if (n == 77) seed.remove(ref, at + kMinute);
  }
  // Мария has read everything. Demo's mark at 295 leaves the five closing messages unread, and all
  // five are Мария's.
  seed.read_up_to(direct, maria, 300);
  seed.read_up_to(direct, demo, 295);

  // The direct chat with the account that answers by itself.
  summary.answering_chat_id = "dch_demo_alice";
  const ChatIndex answering = seed.chat("dch_demo_alice", ChatType::direct, now - 2 * kDay, {{demo, "member"}, {alice, "member"}});
  seed.say(answering, alice, "Здравствуйте! Я Алиса.", now - 2 * kDay + kMinute);
  seed.say(answering, alice, "Напишите мне что-нибудь — я отвечу через пару секунд.", now - 2 * kDay + 2 * kMinute);
  // Both of Алиса's greetings are marked read for demo, so this chat starts with nothing unread.
  seed.read_up_to(answering, demo, 2);

  // A closed group.
  summary.closed_group_id = "grp_archive";
  const ChatIndex archive = seed.chat("grp_archive", ChatType::group, now - 20 * kDay,
                                      {{boris, "admin"}, {demo, "member"}, {maria, "member"}}, "Старый проект",
                                      "Проект завершён, группа только для чтения", boris);
  // Five messages, one an hour, alternating Борис (even i) and Мария. The fifth announces the
  // closing.
  for (int i = 0; i < 5; ++i) {
    seed.say(archive, i % 2 == 0 ? boris : maria, i == 4 ? "Закрываю группу, всем спасибо!" : "Итоги недели в документе.",
             now - 19 * kDay + i * kHour);
  }
  seed.read_up_to(archive, demo, 5);
  // The group is closed a day after its last message. The messages go in first because they are
  // appended before close_chat runs.
  seed.close(archive, now - 18 * kDay);

  // A channel: posts by its owner and its publisher, comments by the readers.
  summary.channel_id = "chn_news";
  const ChatIndex news = seed.chat("chn_news", ChatType::channel, now - 15 * kDay,
                                   {{vera, "owner"}, {maria, "publisher"}, {demo, "subscriber"}, {boris, "subscriber"}},
                                   "Новости Вирка", "Что нового в приложении", vera);
  const std::array<std::string_view, 8> posts = {
      "Вирк открыт для первых пользователей!",      "Добавили поиск по сообщениям.",
      "Теперь можно отправлять голосовые сообщения.", "Появилась тёмная тема.",
      "Вложения до 25 МБ.",                          "Каналы с комментариями.",
      "Уведомления о новых сообщениях.",             "Спасибо за отзывы — продолжаем работу.",
  };
  // Eight posts, one every 36 hours from 14 days ago. Мария publishes posts 2 and 5 (i % 3 == 2)
  // and Вера the rest. Post i gets i % 4 comments, 20 minutes apart, so the posts get 0, 1, 2, 3,
  // 0, 1, 2, 3 comments: 12 comments in all.
  for (std::size_t i = 0; i < posts.size(); ++i) {
    const Millis at = now - 14 * kDay + static_cast<Millis>(i) * 36 * kHour;
    const auto post = seed.say(news, i % 3 == 2 ? maria : vera, std::string(posts[i]), at);
    for (std::size_t c = 0; c < i % 4; ++c) {
      NewMessage comment;
      // Setting root_post ties each comment to its post's sequence in the same channel.
      comment.root_post = post.sequence;
      const AccountIndex who = c == 0 ? demo : c == 1 ? boris : maria;
      seed.say(news, who, c == 0 ? "Отлично!" : c == 1 ? "Уже попробовал, работает." : "Спасибо!",
               at + static_cast<Millis>(c + 1) * 20 * kMinute, std::move(comment));
    }
  }
  // This runs after all posts and comments exist, so demo's mark sits two short of the channel's
  // latest sequence.
  seed.read_up_to(news, demo, store.chats[news].latest_sequence() - 2);

  // A secret chat: its messages are sealed, the service only keeps them.
  summary.secret_chat_id = "sch_demo_maria";
  const ChatIndex secret = seed.chat("sch_demo_maria", ChatType::secret, now - 5 * kDay, {{demo, "member"}, {maria, "member"}});
  // The secret chat's bodies are sealed_text output, never plain text. Demo reads all three.
  seed.say(secret, maria, sealed_text("secret-1"), now - 5 * kDay + kHour);
  seed.say(secret, demo, sealed_text("secret-2"), now - 5 * kDay + 2 * kHour);
  seed.say(secret, maria, sealed_text("secret-3"), now - 5 * kDay + 3 * kHour);
  seed.read_up_to(secret, demo, 3);

  // A group and a channel to find and join.
  summary.open_group_id = "grp_tea";
  // Demo is not a member of either the tea group or the weather channel, so both are left for demo
  // to find and join.
  const ChatIndex tea = seed.chat("grp_tea", ChatType::group, now - 25 * kDay, {{vera, "admin"}, {boris, "member"}},
                                  "Клуб любителей чая", "Обсуждаем сорта и рецепты", vera);
  seed.say(tea, vera, "Добро пожаловать в клуб!", now - 25 * kDay + kHour);
  seed.say(tea, boris, "Сегодня пью улун.", now - 24 * kDay);
  summary.open_channel_id = "chn_weather";
  const ChatIndex weather = seed.chat("chn_weather", ChatType::channel, now - 12 * kDay, {{boris, "owner"}},
                                      "Погода в Москве", "Прогноз на каждый день", boris);
  seed.say(weather, boris, "Завтра солнечно, +18.", now - 3 * kDay);
  seed.say(weather, boris, "Выходные будут дождливыми.", now - kDay);
  return summary;
}

}  // namespace kivra::dev_gateway
