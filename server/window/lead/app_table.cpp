// The twelve app tool rows, in the order of the tool list.
#include "server/window/lead/app.hpp"

namespace zvt::window {

// Each row ties a tool name to its description, its argument schema and its handler. The effort
// and permMode enums repeat "default" plus kAppEfforts and kAppPermModes by hand, so a value added
// to those lists must be added to both the create and the update row. The limit range of
// conversation_read is likewise written both here and in what the handler accepts.
std::vector<LeadToolRow> appToolRows() {
  // Order and exact text are part of the contract: the table test compares the names by position,
  // expects one identical compact schema from the rows that take no arguments, and checks the
  // character counts of the conversation_create and vm_region descriptions. Descriptions also name
  // other tools and their argument values, such as accounts_list ids for engine or kind=proxies
  // for route, so renaming a tool or a value means searching the neighbouring rows as well.
  return {
      {"conversations_list",
       "List the user's ordinary Orvane conversations (group-chat members, including you, are not listed). For each: id, title, working folder, AI account/platform and model, whether it is running, queued messages and last activity. Use the id with the other conversation_* tools.",
       "{\"type\":\"object\",\"properties\":{},\"additionalProperties\":false}",
       appConversationsList},
      {"conversation_create",
       "Create a new ordinary conversation, same as \"New chat\" in the app. All parameters are optional. dir: absolute path of an existing folder inside the folders Orvane may use (a relative path is taken from your own working folder); omit it to get a fresh folder automatically. engine: an account or platform id from accounts_list (such as \"claude\", \"claude-2\", \"codex\", \"provider-…\"); omit it to follow the user's current account. Third-party AI platforms and Gemini / Grok / Copilot can only be used if the user has already agreed in the app to send conversations to them. model / effort / permMode: initial settings (permMode: default = ask every step, acceptEdits, plan, bypassPermissions = allow everything; the app's default for new chats is bypassPermissions). Returns the new conversation's id; give it work with conversation_send.",
       "{\"type\":\"object\",\"properties\":{\"dir\":{\"type\":\"string\",\"description\":\"Existing folder (absolute, or relative to your own working folder). Omit for an automatic new folder.\"},\"title\":{\"type\":\"string\",\"description\":\"Title shown in the conversation list. Omit to use the folder name.\"},\"engine\":{\"type\":\"string\",\"description\":\"Account / platform id from accounts_list. Omit to follow the current account.\"},\"model\":{\"type\":\"string\",\"description\":\"Model id (see accounts_list), or \\\"default\\\".\"},\"effort\":{\"type\":\"string\",\"enum\":[\"default\",\"minimal\",\"low\",\"medium\",\"high\",\"xhigh\",\"max\"]},\"permMode\":{\"type\":\"string\",\"enum\":[\"default\",\"acceptEdits\",\"plan\",\"bypassPermissions\"]}},\"additionalProperties\":false}",
       appConversationCreate},
      {"conversation_send",
       "Send a message to an ordinary conversation as if the user typed it in the app. If that conversation is busy, the message is queued and runs after the current turn (same as sending from the phone). Use conversation_read later to see the reply.",
       "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\",\"description\":\"Conversation id from conversations_list.\"},\"text\":{\"type\":\"string\",\"description\":\"The message.\"}},\"required\":[\"id\",\"text\"],\"additionalProperties\":false}",
       appConversationSend},
      {"conversation_read",
       "Read the most recent part of an ordinary conversation: messages, replies, the names of the steps (tool calls) it took, and whether it is running right now.",
       "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\",\"description\":\"Conversation id from conversations_list.\"},\"limit\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":100,\"description\":\"How many recent entries (default 20).\"}},\"required\":[\"id\"],\"additionalProperties\":false}",
       appConversationRead},
      {"conversation_stop",
       "Stop the turn an ordinary conversation is running right now (same as the stop button). Messages queued behind it are kept.",
       "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\",\"description\":\"Conversation id from conversations_list.\"}},\"required\":[\"id\"],\"additionalProperties\":false}",
       appConversationStop},
      {"conversation_update",
       "Change an ordinary conversation's title, model, effort or permission mode (give at least one). Model / effort / permMode take effect from its next turn. permMode: default = ask every step, acceptEdits, plan, bypassPermissions = allow everything. Use \"default\" for model / effort to go back to the default.",
       "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\",\"description\":\"Conversation id from conversations_list.\"},\"title\":{\"type\":\"string\"},\"model\":{\"type\":\"string\",\"description\":\"Model id (see accounts_list), or \\\"default\\\".\"},\"effort\":{\"type\":\"string\",\"enum\":[\"default\",\"minimal\",\"low\",\"medium\",\"high\",\"xhigh\",\"max\"]},\"permMode\":{\"type\":\"string\",\"enum\":[\"default\",\"acceptEdits\",\"plan\",\"bypassPermissions\"]}},\"required\":[\"id\"],\"additionalProperties\":false}",
       appConversationUpdate},
      {"usage_get",
       "Show how much quota each Claude account has used (5-hour / weekly windows and when they reset), other engines' quota, and token use of third-party AI platforms. Numbers are the latest Orvane has; if they are old, a refresh starts in the background — call again a little later.",
       "{\"type\":\"object\",\"properties\":{},\"additionalProperties\":false}",
       appUsageGet},
      {"accounts_list",
       "List the AI accounts (Claude / Codex / Gemini / Grok / Copilot…) and third-party AI platforms on this computer: ids, names, logged in or not, which one is current, whether the user has agreed to use each platform, and the models each engine offers. No credentials are included.",
       "{\"type\":\"object\",\"properties\":{},\"additionalProperties\":false}",
       appAccountsList},
      {"catalog_list",
       "List names from one of the app's catalogs: kind = mcp (MCP servers), skills, memories (the memory library), or proxies (proxies and imported nodes on the proxy page; names and types only — use a proxy's name as the route in vm_region). Nothing secret (addresses, keys, passwords, commands) is included.",
       "{\"type\":\"object\",\"properties\":{\"kind\":{\"type\":\"string\",\"enum\":[\"mcp\",\"skills\",\"memories\",\"proxies\"]}},\"required\":[\"kind\"],\"additionalProperties\":false}",
       appCatalogList},
      {"vm_status",
       "Show the built-in Linux virtual machine: created or not, running or not, its size, its country environment (language / timezone / network route) and the last problem if any.",
       "{\"type\":\"object\",\"properties\":{},\"additionalProperties\":false}",
       appVMStatus},
      {"vm_control",
       "Start, stop or restart the built-in virtual machine (it must already have been created in the app). These return at once; starting takes about a minute until Orvane inside answers — check with vm_status. Creating, deleting, resetting or resizing the virtual machine is not available here.",
       "{\"type\":\"object\",\"properties\":{\"action\":{\"type\":\"string\",\"enum\":[\"start\",\"stop\",\"restart\"]}},\"required\":[\"action\"],\"additionalProperties\":false}",
       appVMControl},
      {"vm_region",
       "Switch the built-in virtual machine's country environment (system language, regional formats, timezone, and which network route the whole VM uses). country: two-letter code from vm_status's list, or \"default\" (C.UTF-8 / UTC). timezone: one of that country's zones (omit for its first one). route: the name of a proxy or node from catalog_list kind=proxies, or \"direct\" (same network as this computer); when the country changes and route is omitted, the route last used with that country is used. Give at least one. A running VM switches right away (Orvane inside restarts briefly); a stopped one switches at its next start.",
       "{\"type\":\"object\",\"properties\":{\"country\":{\"type\":\"string\",\"description\":\"Two-letter country code, or \\\"default\\\".\"},\"timezone\":{\"type\":\"string\",\"description\":\"IANA timezone from that country's list.\"},\"route\":{\"type\":\"string\",\"description\":\"Proxy / node name from catalog_list kind=proxies, or \\\"direct\\\".\"}},\"additionalProperties\":false}",
       appVMRegion},
  };
}

}  // namespace zvt::window
