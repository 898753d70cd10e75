/*
 * Stands in for the approval and folder access gates with answers prepared by a test. Each request
 * is recorded, then takes the next scripted answer, or the fallback once the script is used up.
 * The mutex covers the gate calls only; the public fields are read and set without it, so a test
 * should touch them while no call is running.
 */
#pragma once

// Gates for the dispatcher's tests: each records what it was asked and answers from a script.

#include "core/agent/policy/gate.h"

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qc::agent::tools::testing {

class ScriptedApprovalGate final : public policy::AgentDecisionGate {
 public:
  // Answers in order; when the script is empty, `fallback`.
  std::deque<policy::GateDecision> answers;
  policy::GateDecision fallback = false;
  std::set<std::string> remembered;  // fingerprints
  bool remember_on_allow = false;    // "always allow": an allowed request's fingerprint is kept

  bool is_approval_remembered(std::string_view fingerprint) override {
    std::lock_guard const lock(m_mutex);
    // Recorded whether or not the fingerprint is known, so a test can see each question.
    remembered_asks.emplace_back(fingerprint);
    return remembered.contains(std::string(fingerprint));
  }
  policy::GateDecision request_approval(policy::ApprovalRequest const& request, std::stop_token) override {
    std::lock_guard const lock(m_mutex);
    requests.push_back(request);
    policy::GateDecision answer = fallback;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    // A decision may hold no answer at all, so it is checked before its value is read. A request
    // that cannot be remembered is allowed this once without keeping its fingerprint.
    if (answer && *answer && remember_on_allow && request.can_remember) remembered.insert(request.fingerprint);
    return answer;
  }

  std::vector<policy::ApprovalRequest> requests;
  std::vector<std::string> remembered_asks;

 private:
  std::mutex m_mutex;
};

class ScriptedFolderGate final : public policy::FolderAccessGate {
 public:
  std::deque<policy::GateDecision> answers;
  policy::GateDecision fallback = false;

  policy::GateDecision request_folder_access(policy::FolderAccessRequest const& request, std::stop_token) override {
    std::lock_guard const lock(m_mutex);
    requests.push_back(request);
    policy::GateDecision answer = fallback;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    return answer;
  }

  std::vector<policy::FolderAccessRequest> requests;

 private:
  std::mutex m_mutex;
};

}  // namespace qc::agent::tools::testing
