/*
 * Opens a saved attachment in three steps. The id is checked and looked up in the hub's table; a
 * private copy is staged on the blocking pool; the desktop opener shows it, and the view is handed
 * to the staged-view queue. The session is checked both before and after staging, because it can
 * change while the copy is made. The view lives in a shared optional, so whichever blocking job
 * holds it last destroys it or moves it out.
 */
#include "integrations/attachments/open_saved_attachment.h"

#include <optional>
#include <utility>

#include "base/safe_id.h"
#include "gateway/origin.h"
#include "integrations/attachments/staged_view.h"

namespace kivra::integrations {

namespace asio = boost::asio;

asio::awaitable<Result<void>> open_saved_attachment(session::SessionState& state, AttachmentHub hub,
                                                    std::string save_id) {
  if (!is_safe_id(save_id)) co_return fail(Code::unsafe_attachment);
  const auto entry = hub.table->find(save_id);
  if (!entry) co_return fail(Code::attachment_open_failed);
  // entry->scope is the session that saved the file; a file saved in an earlier session cannot be
  // opened.
  if (!state.session_is_current(entry->scope)) co_return fail(Code::session_changed);
  const AttachmentServices& services = *hub.services;
  const auto views = views_folder(services);
  if (views.empty()) co_return fail(Code::attachment_open_failed);

  auto staging = hub.runtime->spawn_blocking(
      [entry = *entry, views, origin = gateway::gateway_origin_header(state.configuration().origin),
       files = services.files] { return stage_for_open(entry, views, origin, files); });
  auto staged = co_await staging.receive();
  // The outer check is whether the job delivered an answer. The inner one is stage_for_open's
  // result, whose own code is passed on.
  if (!staged) co_return fail(Code::attachment_open_failed);
  if (!*staged) co_return fail(staged->error());
  // From here on the view is owned by whichever job holds it; a view that is dropped (the session moved,
  // the viewer did not start) is destroyed on the blocking pool, since that removes files.
  auto view = std::make_shared<std::optional<StagedView>>(std::move(**staged));

  // The session may have changed while the copy was made. If so, the copy is dropped on the pool
  // and the command fails.
  if (!state.session_is_current(entry->scope)) {
    auto dropping = hub.runtime->spawn_blocking([view] {
      view->reset();
      return true;
    });
    (void)co_await dropping.receive();
    co_return fail(Code::session_changed);
  }

  auto showing = hub.runtime->spawn_blocking([view, opener = services.opener, views_queue = hub.views] {
    // A missing opener and a refused open are handled alike: the view is reset and the command
    // reports attachment_open_failed.
    if (!opener || !opener->open((*view)->path())) {
      view->reset();
      return false;
    }
    // On success the view moves into the queue. The reset that follows only empties the moved-from
    // optional.
    views_queue->push(std::move(**view));
    view->reset();
    return true;
  });
  const auto shown = co_await showing.receive();
  if (!shown || !*shown) co_return fail(Code::attachment_open_failed);
  co_return Result<void>{};
}

}  // namespace kivra::integrations
