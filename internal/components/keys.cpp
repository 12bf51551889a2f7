/*
 * Decides which setting names belong to one fixed table and reduces a caller's list of names to
 * those. InstanceKeysOf puts each name to IsInstanceKey, which searches the table. The table is
 * constant and nothing else is shared, so the calls need no order.
 */
#include "internal/components/keys.h"

#include <algorithm>

namespace zarnu::components {

// The size must match the number of names. With too few, the array fills up with empty views and
// IsInstanceKey("") turns true; with too many, it does not compile. Change the 78 here along with
// the list, and the type in any declaration of it.
const std::array<std::string_view, 78> instanceKeys = {
    "ZARNU_LLM_DRIVER",
    "ZARNU_LLM_CHAT_MODEL",
    "ZARNU_LLM_SMART_REPLY_MODEL",
    "ZARNU_LLM_CLASSIFIER_MODEL",
    "ZARNU_LLM_SUMMARY_MODEL",
    "ZARNU_LLM_SUMMARY_VISION",
    "OPENAI_API_KEY",
    "ANTHROPIC_API_KEY",
    "ZARNU_LLM_BASE_URL",
    "ZARNU_LLM_NAME",
    "ZARNU_LLM_API_KEY",
    "ZARNU_LLM_STRUCTURED_OUTPUTS",
    "ZARNU_DECISION_DRIVER",
    "ZARNU_DECISION_MODEL",
    "ZARNU_DECISION_BASE_URL",
    "ZARNU_DECISION_API_KEY",
    "ZARNU_DECISION_CLASSIFIER",
    "ZARNU_DECISION_SUMMARY_GATE",
    "ZARNU_DECISION_WORKFLOW_NODE",
    "ZARNU_DECISION_CLASSIFIER_BATCH",
    "ZARNU_PHISHING_DETECTION_DRIVER",
    "BACKEND_URL",
    "ZARNU_MAIL_DRIVER",
    "MAIL_FROM",
    "MAIL_FROM_AUTH",
    "MAIL_FROM_INVITE",
    "RESEND_API_KEY",
    "SMTP_URL",
    "SMTP_HOST",
    "SMTP_PORT",
    "SMTP_USER",
    "SMTP_PASS",
    "SMTP_SECURE",
    "SMTP_PLAIN",
    "CONSOLE_MAIL_URL",
    "CONSOLE_MAIL_TOKEN",
    "ZARNU_SIGNUP_DISABLED",
    "ZARNU_TERMS_URL",
    "ZARNU_PRIVACY_URL",
    "ZARNU_LEGAL_VERSION",
    "ZARNU_DRIVE_RELAY_MAX_MB",
    "ZARNU_DRIVE_RELAY_CONCURRENCY",
    "ZARNU_MAIL_IMAGE_PROXY",
    "ZARNU_MAIL_IMAGE_PROXY_MAX_MB",
    "ZARNU_TRUSTED_PROXIES",
    "ZARNU_MAIL_CACHE_DAYS",
    "ZARNU_CACHE_DRIVER",
    "ZARNU_CACHE_URL",
    "ZARNU_CACHE_TOKEN",
    "ZARNU_WORKFLOW_RUNNER_DRIVER",
    "ZARNU_WORKFLOW_CADENCE_SEC",
    "ZARNU_WORKFLOW_TICK_BUDGET_MS",
    "ZARNU_WORKFLOW_BATCH_SIZE",
    "ZARNU_WORKFLOW_CONCURRENCY",
    "ZARNU_WORKFLOW_REDIS_URL",
    "ZARNU_WORKFLOW_QUEUE_PREFIX",
    "CRON_SECRET",
    "ZARNU_WORKFLOW_STEP_DATA_DAYS",
    "ZARNU_WORKFLOW_HISTORY_DAYS",
    "ZARNU_WORKFLOW_PUBLIC_URL",
    "ZARNU_WORKFLOW_TRUSTED_PROXIES",
    "GOOGLE_CLIENT_ID",
    "GOOGLE_CLIENT_SECRET",
    "MICROSOFT_CLIENT_ID",
    "MICROSOFT_CLIENT_SECRET",
    "ZOHO_CLIENT_ID",
    "ZOHO_CLIENT_SECRET",
    "ZOHO_REGION",
    "ZARNU_IMAP_SERVERS",
    "ZARNU_CALDAV_SERVERS",
    "ZARNU_CARDDAV_SERVERS",
    "ZARNU_CLOUDFLARE_SERVERS",
    "ZARNU_RESEND_SERVERS",
    "ZARNU_SES_SERVERS",
    "ZARNU_S3_SERVERS",
    "ZARNU_WEBDAV_SERVERS",
    "ZARNU_FTP_SERVERS",
    "ZARNU_SFTP_SERVERS",
};

// Compares whole names byte for byte, so case matters and a prefix such as "SMTP_" does not match.
bool IsInstanceKey(std::string_view key) {
  return std::find(instanceKeys.begin(), instanceKeys.end(), key) != instanceKeys.end();
}

std::vector<std::string> InstanceKeysOf(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    // The search of out drops repeats while the first occurrence keeps its place: MAIL_FROM,
    // OTHER, SMTP_URL, MAIL_FROM gives MAIL_FROM, SMTP_URL.
    if (IsInstanceKey(key) && std::find(out.begin(), out.end(), key) == out.end()) {
      out.push_back(key);
    }
  }
  return out;
}

}  // namespace zarnu::components
