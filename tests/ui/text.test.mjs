// The translation table: every key the views use has a text in both languages, the fixed texts are
// word for word, and the lookup never fails or leaks a key.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { copy } from '../../ui/dist/messenger/text.js';

const allKeys = [
  'chats', 'contacts', 'settings', 'profile', 'name', 'nickname', 'chatList', 'navigation', 'newGroup', 'newChannel',
  'allChats', 'inConversations', 'publishReply', 'supportFiles', 'linkUnavailable', 'logoutPrompt',
  'logoutRemoteUnknown', 'logoutStatusUnknown', 'draftExists', 'latestMessages', 'desktopNotifications', 'status',
  'language', 'appearance', 'light', 'dark', 'save', 'saved', 'logout', 'login', 'register', 'signInTitle',
  'signInHint', 'identifier', 'email', 'password', 'repeatPassword', 'show', 'hide', 'remember', 'offerAccept',
  'offerUnavailable', 'registerSubmit', 'confirm', 'confirmTitle', 'confirmHint', 'code', 'resend', 'resent',
  'recoverLink', 'recoverTitle', 'sendRecovery', 'recoverySent', 'recoveryLinkReady', 'recoveryToken',
  'changePassword', 'passwordChanged', 'passwordsMismatch', 'passwordHint', 'back', 'cancel', 'close', 'retry',
  'loading', 'startup', 'gatewaySetup', 'gatewayHint', 'offline', 'temporarySession', 'sessionEnded', 'search',
  'people', 'groups', 'channels', 'searchPlaceholder', 'searchHint', 'searchEmpty', 'moreResults', 'noChats',
  'noContacts', 'findContact', 'emptyTitle', 'emptyHint', 'noMessages', 'newChat', 'direct', 'group', 'channel',
  'secret', 'participant', 'groupName', 'channelName', 'nameHint', 'description', 'create', 'members', 'contactAdd',
  'eligibleContacts', 'addMember', 'groupFindMember', 'groupSearchResults', 'groupMembersAdminOnly',
  'groupMembersClosed', 'noEligibleContacts', 'memberAdded', 'memberAlreadyAdded', 'groupChanged', 'contactRemove',
  'contactAdded', 'contactRemoved', 'openChat', 'join', 'subscribe', 'more', 'manageChat', 'editDetails',
  'closeChat', 'removeChat', 'hideChat', 'removeChatPrompt', 'closeChatPrompt', 'closedChat', 'channelReadOnly',
  'unverifiedConversation', 'secretReadOnly', 'secretMessage', 'removedMessage', 'editedMessage', 'delivered',
  'read', 'sent', 'today', 'yesterday', 'unread', 'message', 'send', 'sending', 'publish', 'reply', 'forward',
  'edit', 'remove', 'chooseTarget', 'replyTo', 'forwarding', 'editing', 'removeMessagePrompt', 'findInChat',
  'searchOlder', 'loadOlder', 'noMatches', 'messageJump', 'readFull', 'attachment', 'chooseFile', 'openFile',
  'downloadFile', 'removeFile', 'fileRejected', 'pasteCut', 'fileUnavailable', 'voice', 'startRecording', 'stopRecording',
  'recording', 'microphoneUnavailable', 'avatar', 'changeAvatar', 'changeDetails', 'privacy', 'discoverEmail',
  'discoverPhone', 'unsupported', 'denied', 'invalid', 'invalidLogin', 'expired', 'limited', 'failed',
];

const fixedTexts = [
  ['denied', "Для этого действия недостаточно прав.", "You do not have permission for this action."],
  ['sessionEnded', "Сеанс завершён. Войдите снова.", "Your session ended. Sign in again."],
  ['invalid', "Проверьте введённые данные.", "Check the information you entered."],
  ['invalidLogin', "Проверьте данные для входа.", "Check your sign-in details."],
  ['expired', "Срок действия истёк. Запросите новую ссылку или код.", "This link or code has expired. Request a new one."],
  ['limited', "Подождите немного и повторите попытку.", "Wait a moment and try again."],
  ['offline', "Нет связи со шлюзом. Проверяем подключение.", "The gateway is offline. Checking the connection."],
  ['gatewayHint', "Проверьте настройку подключения и перезапустите Вирк.", "Check the connection settings and reopen Tovin."],
  ['gatewaySetup', "Адрес шлюза задаётся при запуске приложения.", "The gateway address is supplied when the app is launched."],
  ['unsupported', "Действие недоступно в этой сборке.", "This action is unavailable in this build."],
  ['failed', "Не удалось выполнить действие. Повторите попытку.", "The action failed. Try again."],
  ['fileRejected', "Этот тип или размер файла не поддерживается.", "This file type or size is unsupported."],
  ['fileUnavailable', "Файл временно недоступен.", "The file is unavailable."],
  ['pasteCut', "Сообщение вмещает не больше 12 000 знаков: вставленный текст обрезан, остальное в него не попало.", "A message holds at most 12,000 characters: the pasted text was cut, and the rest is not in it."],
  ['linkUnavailable', "Сообщение недоступно.", "This message is unavailable."],
  ['microphoneUnavailable', "Проверьте доступ приложения к микрофону.", "Check microphone access for the app."],
  ['logoutRemoteUnknown', "Вы вышли на этом устройстве. Статус завершения сеанса на сервере неизвестен.", "Signed out on this device. The server session status is unknown."],
  ['logoutStatusUnknown', "Не удалось проверить статус выхода.", "The sign-out status is unknown."],
  ['offerUnavailable', "Условия регистрации недоступны. Повторите попытку.", "The registration terms are unavailable. Try again."],
  ['passwordsMismatch', "Пароли не совпадают.", "The passwords do not match."],
  ['temporarySession', "Вход сохранится до закрытия приложения.", "You will stay signed in until the app closes."],
  ['desktopNotifications', "Системные уведомления Вирка", "Tovin desktop notifications"],
  ['signInHint', "Откройте переписку через свой аккаунт Вирк.", "Open conversations with your Tovin account."],
  ['startup', "Открываем приложение…", "Opening the app…"],
  ['loading', "Загрузка…", "Loading…"],
  ['recoverySent', "Если адрес связан с аккаунтом, отправим ссылку для смены пароля.", "If the address belongs to an account, we will send a password reset link."],
  ['nameHint', "Введите название без пробелов.", "Enter a name with no spaces."],
  ['passwordHint', "Используйте не менее восьми символов.", "Use at least eight characters."],
  ['supportFiles', "Файл до 25 МБ", "File up to 25 MB"],
  ['searchHint', "Введите имя, никнейм, точный email или телефон.", "Enter a name, nickname, exact email or phone."],
  ['groupMembersAdminOnly', "Добавлять участников могут администраторы группы.", "Group admins can add members."],
  ['groupMembersClosed', "В закрытую группу нельзя добавлять участников.", "A closed group cannot accept new members."],
  ['noEligibleContacts', "Нет контактов для добавления.", "No contacts are available to add."],
  ['memberAlreadyAdded', "Пользователь уже в группе.", "This person is already in the group."],
  ['groupChanged', "Не удалось добавить участника. Состав группы обновлён.", "Could not add the member. The group roster has been refreshed."],
  ['secretReadOnly', "Секретная переписка доступна на устройстве с ключами.", "Open the secret conversation on the device that has its keys."],
  ['unverifiedConversation', "Переписку можно читать. Обновите список чатов для проверки права отправки.", "History is available. Refresh the conversation list to check whether sending is allowed."],
  ['channelReadOnly', "Публикации доступны читателям канала.", "Channel posts are available to read."],
  ['closedChat', "В этой переписке нельзя отправлять новые сообщения.", "This conversation is closed to new messages."],
  ['draftExists', "Отправьте или очистите черновик перед редактированием сообщения.", "Send or clear the draft before editing a message."],
  ['secretMessage', "Зашифрованное сообщение", "Encrypted message"],
];

const russian = copy('ru');
const english = copy('en');
const failedRu = 'Не удалось выполнить действие. Повторите попытку.';
const failedEn = 'The action failed. Try again.';

test('every key has its own non-empty text in both languages', () => {
  assert.equal(new Set(allKeys).size, 179);
  for (const key of allKeys) {
    for (const [lookup, fallback] of [[russian, failedRu], [english, failedEn]]) {
      const text = lookup(key);
      assert.equal(typeof text, 'string', key);
      assert.ok(text.trim().length > 0, key);
      assert.equal(text, text.trim(), `${key} has white space at an end`);
      if (key !== 'failed') assert.notEqual(text, fallback, `${key} falls back to the failure text`);
    }
  }
});

test('Russian texts are Russian and English texts carry no Cyrillic', () => {
  for (const key of allKeys) {
    assert.match(russian(key), /[А-Яа-яЁё]/, key);
    assert.doesNotMatch(english(key), /[А-Яа-яЁё]/, key);
  }
});

test('fixed texts are word for word', () => {
  for (const [key, ru, en] of fixedTexts) {
    assert.equal(russian(key), ru, key);
    assert.equal(english(key), en, key);
  }
});

test('exactly loading, startup and sending end in an ellipsis', () => {
  const ending = allKeys.filter((key) => russian(key).endsWith('…') || english(key).endsWith('…'));
  assert.deepEqual(ending.sort(), ['loading', 'sending', 'startup']);
  for (const key of ending) assert.ok(russian(key).endsWith('…') && english(key).endsWith('…'), key);
});

test('only exactly "en" selects English', () => {
  for (const locale of ['EN', 'en-GB', 'ru', null, undefined, '', 'de']) {
    assert.equal(copy(locale)('login'), russian('login'), String(locale));
  }
  assert.notEqual(english('login'), russian('login'));
});

test('an unknown key gives the failure text and never throws', () => {
  for (const key of ['nope', undefined, '', null, 42, 'constructor', '__proto__', 'hasOwnProperty', 'toString']) {
    assert.equal(russian(key), failedRu, String(key));
    assert.equal(english(key), failedEn, String(key));
  }
});
