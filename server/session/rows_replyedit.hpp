#pragma once

#include "server/window/core/manager.hpp"

namespace zvt::session {

// Registers replyText, editReply, replyRewrite and replyRewriteStop over `m`, which must
// outlive every session.
void registerReplyEditRows(window::Manager* m);

}  // namespace zvt::session
