// The client operations on AI providers: list, add, change and remove, the providers
// frame, the usage totals of provider turns and the text shown when a provider refuses
// its key. The instance list itself is providers/runtime/state.hpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/providers/providers.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

inline constexpr size_t kMaxProviders = 50;

// Whether the claude command that runs provider turns is installed; replaceable for tests.
std::function<bool()>& providerCLICheck();

// Validates a client's provider record into an instance without id, label or creation
// time; on failure the error frame has been sent and the result is empty.
std::optional<providers::Instance> providerFromSpec(const ReplyFn& reply, const std::string& reqId,
                                                    const std::optional<protocol::ProviderSpec>& given);
std::string defaultProviderLabel(const std::string& baseUrl, const std::string& locale, const providers::Preset& p);
// The label, or "<label> N" (N = 2, 3, ...) when another instance has it.
std::string uniqueProviderLabel(const std::string& label, const std::vector<providers::Instance>& list,
                                const std::string& selfId);

protocol::Outbound providersFrame(const Manager& m, const std::string& reqId);
void ListProviders(Manager& m, const ReplyFn& reply, const std::string& reqId);
// The frame to the asker, the same to every client, then the device information.
void providersChanged(Manager& m, const ReplyFn& reply, const std::string& reqId);

void AddProviderVia(Manager& m, const ReplyFn& reply, const std::string& reqId,
                    const std::optional<protocol::ProviderSpec>& given, const std::string& locale,
                    const std::optional<protocol::ProxyRoute>& route);
void UpdateProvider(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id,
                    const std::optional<protocol::ProviderSpec>& given);
void RemoveProvider(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id);

// Gives the provider's windows whose model it does not offer its model; true when any changed.
bool realignProviderWindows(Manager& m, const std::string& id, const providers::Resolved& r);
// Adds one turn's tokens to the provider's totals in providers.json.
void addProviderUsage(Manager& m, const std::string& id, int64_t in, int64_t out);
// The text for a turn the provider refused for its key; the key never shows in it.
std::string providerAuthMessage(const std::string& locale, const std::string& error, const std::string& key = "");
// The error text with the provider's key hidden; unchanged for other engines.
std::string maskProviderKey(const Manager& m, const std::string& engine, const std::string& text);

}  // namespace zvt::window
