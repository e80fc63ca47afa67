// The files a workflow of the Claude engine writes, as the watcher reads them: the run's
// journal of starts and ends, and each sub-agent's transcript (its label and token use).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zvt::window {

struct wfAgentState {
  std::string agentID;
  std::string status;  // "running", "done" or "error"
};

std::vector<wfAgentState> readWorkflowJournal(const std::string& path);
std::string workflowAgentLabel(const std::string& dir, const std::string& agentID, int ordinal);
// (output tokens, input tokens), cache reads not counted.
std::pair<int64_t, int64_t> readAgentTokens(const std::string& dir, const std::string& agentID);

// The sub-agent's transcript in its run folder.
std::string agentFile(const std::string& dir, const std::string& agentID);

}  // namespace zvt::window
