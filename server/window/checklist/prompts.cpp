/*
 * Builds the texts that steer an agent in a supervised window, as pure string work: nothing is
 * read from disk or carried over between calls. One family steers by a checklist file, the other
 * by a stated goal that a reviewer judges. Both choose between a Chinese and an English wording by
 * locale and name the reply language separately, which is how languages without their own wording
 * are served. Round and review texts open with the same bracketed Chinese tag in both wordings,
 * and the goal review relies on it to recognise earlier checks.
 */
#include "server/window/checklist/prompts.hpp"

#include "base/strings.hpp"
#include "server/i18n/format.hpp"

namespace zvt::window {

namespace {

using i18n::format;

bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// One block of extra advice with the words that trigger it. The views point at string literals;
// text built at run time would need storage that lives as long as the table.
struct scenario {
  std::string_view key;
  std::vector<std::string_view> keywords;
  std::string_view zh, en;
};

// Built on the first call and then shared. Keywords are matched as plain substrings, so a short
// word added here would also fire inside longer, unrelated words.
const std::vector<scenario>& scenarios() {
  static const std::vector<scenario> list{
      {"RISK",
       {"风控", "风险控制", "封号", "禁封", "账号异常", "被封", "验证码", "人机", "滑块", "指纹", "反爬", "限流",
        "被限制", "掉线重登", "captcha", "anti-bot", "antibot", "rate limit", "shadowban", "fingerprint"},
       "🛡️ `[RISK]` 这件事牵涉到一个会标记或限制用户请求的服务。先保住用户的账号:放慢节奏、别并发猛刷,"
       "每次只改一个变量,记下每一步的结果;遇到验证码、滑块、人机验证或账号异常,停下来标成 `- [!]`,"
       "写明在哪一步出现,交给用户本人处理,不要想办法绕过;被限流时按服务给的等待时间退避,而不是换着法子重试。",
       "🛡️ `[RISK]` This job involves a service that flags or limits the user's requests. Protect the user's "
       "account first: go slowly, no bursts of parallel requests, change one thing at a time and note each "
       "result. On a captcha, slider, human check or an account warning, stop and mark it `- [!]` with the step "
       "where it appeared, for the user to handle in person; never try to get around it. When rate limited, back "
       "off for as long as the service asks instead of retrying in other ways."}};
  return list;
}

// The item marks taught here must stay ones the checklist parser accepts, or the agent's items
// drop out of the progress count. Note lines beginning with ">" are not items, yet they do change
// the signature over the whole file text, unlike the one over the items.
constexpr std::string_view kInstructionZh =
    "这个窗口开了监工模式:你每次停下来,电脑都会检查清单,还有没做完的项就请你接着做,全部做完才通知用户。"
    "用户多半不在手机旁边,所以能自己做完的尽量自己做完。\n"
    "- 几步以上、要花一阵子的活,先在 `%s` 里拆成清单,每项一行,写成 `- [ ] 做什么`;同一件事已有的文件就接着改;"
    "用户在手机上从这里看进度。一句话能答的问题、一两步就能做完的事不用清单,直接做、直接答。\n"
    "- 做完一项就随手把那一行改成 `- [x]`:不用为了打勾专门停下来,但也别攒到最后一起勾,不然进度条一直不动。"
    "做的过程中冒出来的新活,加一行新的。\n"
    "- 只勾真正能用的:老实留着没做完,也比在不能用的东西上打勾强,因为用户就是照着这张清单验收的。\n"
    "- 只有用户本人能做的(登录、输验证码、付款)或者做了就撤不回的(删数据、发布、动生产环境),"
    "标成 `- [!] 做什么(卡在哪)`,然后接着做别的;监工会暂停并叫用户。\n"
    "- 遇到报错、超时这类普通障碍,先找原因,再换一种办法(查资料、换工具、拆小一点),别反复用一直失败的做法。"
    "暂时做不完的项下面另起一行、以 `>` 开头,写下发现了什么、试过什么,这也让监工看到你在往前走。\n"
    "- 全部做完后,用几句话告诉用户做成了什么、有什么要知道的;监工随后把清单放进聊天记录并删掉文件,"
    "下一件事就从一张新清单开始。";

// Must keep the same single %s as the Chinese text, since supArmInstruction fills either one from
// the same argument list.
constexpr std::string_view kInstructionEn =
    "Supervisor mode is on for this window: whenever you stop, the computer checks the checklist, asks you to "
    "carry on while items are open, and notifies the user only when everything is done. The user is most likely "
    "away from the phone, so finish as much as you can on your own.\n"
    "- A job of several steps that will take a while: first break it into a checklist in `%s`, one item per line "
    "written `- [ ] what to do`; if the file already holds one about the same job, keep editing it. The user "
    "follows progress from it on the phone. A question answered in a sentence, or something done in a step or "
    "two, needs no checklist: just do it and answer.\n"
    "- When an item is finished, change its line to `- [x]` as you go: no need to stop just to tick it, but don't "
    "save the ticks for the end, or the progress bar never moves. New work that comes up gets a new line.\n"
    "- Tick only what really works: an honest open item is better than a tick on something that does not work, "
    "because the user accepts the work against this list.\n"
    "- What only the user can do (logging in, entering a verification code, paying) or what cannot be undone "
    "(deleting data, publishing, touching production): mark it `- [!] what (what is blocking)` and carry on with "
    "the rest; the supervisor will pause and call the user.\n"
    "- On an ordinary obstacle such as an error or a timeout, first find the cause, then try a different way (look "
    "it up, switch tools, split it smaller); don't repeat an approach that keeps failing. Under an item that can't "
    "be finished yet, add a line starting with `>` noting what you found and what you tried; that also shows the "
    "supervisor you are moving forward.\n"
    "- When everything is done, tell the user in a few sentences what was accomplished and what they need to know; "
    "the supervisor then moves the checklist into the chat history and deletes the file, so the next task starts "
    "without an old list.";

}  // namespace

// Picks the wording, not the reply language: an empty locale or one starting with zh gives
// Chinese, and the rest, such as ja or de, gives English.
std::string supLang(const std::string& locale) {
  std::string l = base::ascii_lower(locale);
  return l.empty() || startsWith(l, "zh") ? "zh" : "en";
}

std::string supLangName(const std::string& locale) {
  std::string l = base::ascii_lower(locale);
  // Has to be tested before the plain zh prefix below, which would match these too: zh-TW is
  // lowercased to zh-tw and gets the Traditional name here, while zh-CN falls through to the next
  // line.
  if (startsWith(l, "zh-hant") || startsWith(l, "zh-tw") || startsWith(l, "zh-hk")) return "繁體中文";
  if (l.empty() || startsWith(l, "zh")) return "中文";
  if (startsWith(l, "ja")) return "Japanese (日本語)";
  if (startsWith(l, "de")) return "German (Deutsch)";
  if (startsWith(l, "es")) return "Spanish (Español)";
  return "English";
}

// Combines both locale decisions: for ja the sentence is English and asks for Japanese, for zh-HK
// it is Chinese and asks for Traditional Chinese.
std::string supLangDirective(const std::string& locale) {
  if (supLang(locale) == "zh") return format("清单和你给用户的回复都用%s(代码、命令、专有名词除外)。", {supLangName(locale)});
  return format("Write the checklist and your replies to the user in %s (code, commands and proper nouns excepted).",
                {supLangName(locale)});
}

// Returns the matching blocks in table order, or an empty list when no keyword occurs. Text and
// keywords are both lowercased, so "Rate Limit" in the text finds "rate limit".
std::vector<std::string> supScenarioBlocks(const std::string& text, const std::string& locale) {
  std::string low = base::ascii_lower(text);
  std::vector<std::string> out;
  for (const auto& s : scenarios()) {
    for (auto k : s.keywords) {
      if (low.find(base::ascii_lower(k)) != std::string::npos) {
        out.emplace_back(supLang(locale) == "en" ? s.en : s.zh);
        // One hit is enough; without the break, a text naming two keywords of a scenario would
        // receive its block twice.
        break;
      }
    }
  }
  return out;
}

// The general rules come first, then any scenario advice drawn from text, and the language request
// last, with a blank line between parts. The mark is put in front after joining, so no blank line
// separates it from the rules.
std::string supArmInstruction(const std::string& path, const std::string& text, const std::string& locale) {
  std::vector<std::string> parts{format(supLang(locale) == "zh" ? kInstructionZh : kInstructionEn, {path})};
  for (auto& b : supScenarioBlocks(text, locale)) parts.push_back(std::move(b));
  parts.push_back(supLangDirective(locale));
  return std::string(kSupMark) + base::join(parts, "\n\n");
}

// Short repeat for a window that already had the full instruction: it refers to the earlier
// arrangement, so it makes no sense as the first message. Scenario advice is not repeated, as no
// task text is passed in.
std::string supArmReminder(const std::string& path, const std::string& locale) {
  if (supLang(locale) == "zh")
    return std::string(kSupMark) +
           format("这个窗口仍开着监工,约定和之前一样:几步以上的活把清单写在 `%s`,做成一项勾一项;小事直接做、直接答。"
                  "清单和回复都用%s。",
                  {path, supLangName(locale)});
  return std::string(kSupMark) +
         format("Supervisor mode is still on for this window, same arrangement as before: for a job of several steps "
                "keep the checklist in `%s` and tick items as they get done; small things need no checklist. Write the "
                "checklist and your replies in %s.",
                {path, supLangName(locale)});
}

// Pass empty only when the checklist held open items before, because that wording says so; the
// counts are ignored in that case. Otherwise the open number is total - done: with done 3 and
// total 10 the text speaks of 7 out of 10.
std::string supContinuePrompt(const std::string& path, int64_t round, int64_t done, int64_t total, bool empty,
                              const std::string& locale) {
  const bool zh = supLang(locale) == "zh";
  if (empty) {
    if (zh)
      return format("【监工 第 %d 轮】清单文件 `%s` 现在是空的或者不在了,而之前里面还有没做完的项。事情要是还没做完,"
                    "请把剩下的项重新写进去再接着做;要是其实都做完了,直接告诉用户结果就行。",
                    {round, path});
    return format("【监工 Round %d】The checklist file `%s` is now empty or gone, but it still had open items before. If "
                  "the job isn't finished, write the remaining items back and carry on; if everything is in fact done, "
                  "just tell the user the outcome. Checklist and replies in %s.",
                  {round, path, supLangName(locale)});
  }
  if (zh)
    return format("【监工 第 %d 轮】清单 `%s` 里还有 %d 项没做完(共 %d 项),请接着做,做成一项就把那一行勾上。"
                  "其中要是有只有用户本人能做的,标成 `- [!]` 并写明卡在哪。全部做完后,用几句话告诉用户结果。",
                  {round, path, total - done, total});
  return format("【监工 Round %d】The checklist `%s` still has %d of %d items open. Please carry on, ticking each line "
                "as its item gets done. If any of them can only be done by the user, mark it `- [!]` and say what is "
                "blocking it. When everything is done, tell the user the outcome in a few sentences. Checklist and "
                "replies in %s.",
                {round, path, total - done, total, supLangName(locale)});
}

// Assembled from top to bottom: stall notice, open items, last error, unrecognised lines, approval
// notice, advice for the next step. The parts between the first and the last appear only when
// there is something to say, and each starts with its own line break, so leaving one out leaves no
// gap.
std::string supStallNudgeText(int64_t round, int64_t stall, int64_t done, int64_t total,
                              const std::vector<protocol::SupItem>& items, const stallFacts& facts,
                              const std::string& locale) {
  const bool zh = supLang(locale) == "zh";
  std::string s = zh ? format("【监工 第 %d 轮 · 已连续 %d 轮没有进展】上一轮结束后清单没有变化。先别照原样重复上一轮的做法,"
                              "看看卡在哪。\n",
                              {round, stall})
                     : format("【监工 Round %d · %d round(s) in a row with no progress】The checklist did not change "
                              "during the last round. Don't repeat that round's approach as it was — look at where it "
                              "is stuck first.\n",
                              {round, stall});
  int open = 0;
  for (const auto& it : items) {
    if (it.done || it.blocked) continue;
    if (open == 0) s += zh ? "\n还没做完的项:\n" : "\nItems still open:\n";
    // The fourth open item is replaced by a summary line, so at most three are named. The loop
    // ends there without seeing the rest, hence the figure comes from the caller's counts: total
    // 10 and done 4 print 6.
    if (++open == 4) {
      s += format(zh ? "- …… 一共 %d 项没做完\n" : "- … %d items open in total\n", {total - done});
      break;
    }
    s += "- " + it.text + "\n";
  }
  if (!facts.lastError.empty()) s += format(zh ? "\n最近一条报错:\n> %s\n" : "\nMost recent error:\n> %s\n", {facts.lastError});
  if (!facts.oddLines.empty()) {
    s += zh ? format("\n清单里有 %d 行看着像条目、却没被认出来(不计入进度),请改成 `- [ ] 做什么` / `- [x] 做什么` / "
                     "`- [!] 做什么` 的写法:\n",
                     {int64_t(facts.oddLines.size())})
            : format("\n%d line(s) in the checklist look like items but were not recognised (so they don't count "
                     "toward progress); please rewrite them as `- [ ] what` / `- [x] what` / `- [!] what`:\n",
                     {int64_t(facts.oddLines.size())});
    // The heading states the full number while at most three samples follow: 8 odd lines give a
    // count of 8 and three examples.
    for (size_t i = 0; i < facts.oddLines.size() && i < 3; i++) s += "  · " + facts.oddLines[i] + "\n";
  }
  if (facts.skipping)
    s += zh ? "\n现在审批没有人应答,需要审批的操作会被直接跳过:先做不需要审批的,被跳过的在最后一并告诉用户。\n"
            : "\nNobody is answering approvals right now, so operations that need approval are skipped: do the items "
              "that need none first, and tell the user about the skipped ones at the end.\n";
  if (zh)
    s += "\n接下来:先在卡住的那一项下面另起一行、以 `>` 开头,用一句话记下上一种做法为什么不行;再换一种不同的办法"
         "(查资料、换工具、拆小一点、换方案);有进展就勾上对应的项。确实只有用户能处理的,标成 `- [!]` 并写明原因。";
  else
    s += format("\nNext: under the item that is stuck, add a line starting with `>` saying in one sentence why the last "
                "approach did not work; then try a different way (look it up, switch tools, split it smaller, change the "
                "plan); tick the item when it moves. If it really can only be handled by the user, mark it `- [!]` with "
                "the reason. Checklist and replies in %s.",
                {supLangName(locale)});
  return s;
}

// Asks for a second look at the blocked items before the user is called. An item changed back to
// "- [ ]" counts as open at the next parse, unless its test tag reports more than two failures,
// since that alone blocks it too.
std::string supChallengePrompt(const std::string& path, int64_t blocked, const std::string& locale) {
  if (supLang(locale) == "zh")
    return format("【监工 复核】清单 `%s` 里有 %d 项标成了 `- [!]`。在监工暂停并叫用户之前,请再看一遍这些项:"
                  "只有用户本人才能做的(登录、验证码、付款、确认系统弹窗、必须在设备上亲手做的事)"
                  "或者做了就撤不回的(没有备份就删数据、发布、动生产环境、花钱)才保留 `- [!]`,"
                  "并在每一项后面写明卡在哪、需要用户做什么;只是难或者慢的,改回 `- [ ]` 接着做。最后简单说说你的结论。",
                  {path, blocked});
  return format("【监工 Review】The checklist `%s` has %d item(s) marked `- [!]`. Before the supervisor pauses and calls "
                "the user, look at these items once more: keep `- [!]` only on what only the user can do (logging in, "
                "verification codes, payments, approving a system dialog, something they must do at the device) or "
                "what cannot be undone (deleting data without a backup, publishing, touching production, spending "
                "money), and write after each what is blocking and what is needed from the user; change items that "
                "are merely hard or slow back to `- [ ]` and carry on with them. Then say briefly what you concluded. "
                "Checklist and replies in %s.",
                {path, blocked, supLangName(locale)});
}

// Written in the user's own voice and pointing at the request "above", so it has to be placed
// after the text of that request.
std::string supGoalArmNote(const std::string& locale, const std::string& criteria) {
  std::string s(kSupMark);
  if (supLang(locale) == "zh") {
    s += "这个窗口开了监工模式:你每次停下来,都会有人拿我上面的要求对照你做了什么;没做完就告诉你还差什么、请你接着做,"
         "做完了才通知我。我多半不在旁边,所以请把活做完再停。停下来时用几句话说说你做了什么、怎么确认它能用;"
         "只有我本人能做的(登录、付款、你查不到的信息),直接说出来就好,不要硬来。";
    // criteria is appended directly and not used as a format pattern, so a percent sign in it
    // stays literal. When it is empty the whole sentence is dropped.
    if (!criteria.empty()) s += "我对「怎样才算做完」的要求:" + criteria + "。";
    s += format("回复用%s。", {supLangName(locale)});
    return s;
  }
  s += "Supervisor mode is on for this window: every time you stop, someone checks my request above against what "
       "you did; if it isn't finished they tell you what is missing and ask you to carry on, and I am notified only "
       "once it is done. I am most likely not around, so please finish the job before you stop. When you stop, say in "
       "a few sentences what you did and how you confirmed that it works; anything only I can do (signing in, paying, "
       "information you cannot look up), just state it instead of forcing it.";
  if (!criteria.empty()) s += " What I count as finished: " + criteria;
  s += format(" Write your replies to me in %s (code, commands and proper nouns excepted).", {supLangName(locale)});
  return s;
}

// Turns the reader of the conversation into its judge and asks for a single JSON object. The keys
// done, needsUser, progress, why and next are the same in both wordings, so reading the answer
// needs no locale; renaming a key here means changing its reader as well.
std::string supGoalReviewPrompt(const std::string& goal, const std::string& criteria, const std::string& locale) {
  if (supLang(locale) == "zh") {
    std::string s = "【监工 判断】你现在是监工,不是干活的那一个。上面是这个对话到现在为止的全部经过。\n\n";
    s += "用户要达成的目标:\n<<<\n" + goal + "\n>>>\n";
    if (!criteria.empty()) s += "用户对「怎样才算完成」的要求:" + criteria + "\n";
    s += "\n请判断这个目标现在完成了没有。可以读文件核实,但不要改动任何东西,也不要替它把活干了。\n";
    s += "- 凭事实判断:上面只说做完了,却看不到任何干活的痕迹(没有改动、没有命令输出),就不算完成。\n";
    s += "- 剩下的只有用户本人能做的事(登录、付款、查不到的信息)时,把 needsUser 设为 true。\n";
    // A first check has nothing to compare with, so the text fixes progress to true there;
    // otherwise a fresh goal could be reported as standing still.
    s += "- 上面的对话里已经有以「【监工」开头的消息,说明这不是第一次检查:progress 表示这一轮比上次检查有没有往前走;"
         "第一次检查时 progress 设为 true。\n";
    s += "\n只回答一个 JSON 对象,不要别的字:\n";
    s += "{\"done\": true 或 false, \"needsUser\": true 或 false, \"progress\": true 或 false, \"why\": "
         "\"一两句话:凭什么说完成了;或者还差什么、为什么没完成\", \"next\": \"没完成时下一步该做什么,一句话;完成了留空\"}\n";
    s += format("why 和 next 用%s写。", {supLangName(locale)});
    return s;
  }
  std::string s =
      "【监工 判断】You are the supervisor now, not the one doing the work. Everything above is what has happened in "
      "this conversation so far.\n\n";
  s += "What the user wants done:\n<<<\n" + goal + "\n>>>\n";
  if (!criteria.empty()) s += "What the user counts as finished: " + criteria + "\n";
  s += "\nDecide whether this is finished now. You may read files to check, but do not change anything and do not do "
       "the work yourself.\n";
  s += "- Judge by facts: a claim of being done without any trace of the work above (no changes, no command output) "
       "is not finished.\n";
  s += "- When all that is left is something only the user can do (signing in, paying, information that cannot be "
       "looked up), set needsUser to true.\n";
  // The Chinese tag is quoted inside the English text because the round prompts open with it in
  // every locale.
  s += "- If the conversation above already holds a message beginning with \"【监工\", this is not the first check: set "
       "progress to whether this round moved forward compared with the last check; on the first check set it to "
       "true.\n";
  s += "\nAnswer with a single JSON object and nothing else:\n";
  s += "{\"done\": true or false, \"needsUser\": true or false, \"progress\": true or false, \"why\": \"one or two "
       "sentences: what shows it is finished, or what is still missing and why\", \"next\": \"if not finished, the "
       "next thing to do in one sentence; otherwise empty\"}\n";
  s += format("Write why and next in %s.", {supLangName(locale)});
  return s;
}

// why is always inserted, even when empty, while next and criteria add their lines only when
// filled. The criteria are restated each time, so the agent need not look back for them.
std::string supGoalContinuePrompt(int64_t round, const std::string& why, const std::string& next,
                                  const std::string& criteria, const std::string& locale) {
  const bool zh = supLang(locale) == "zh";
  // Both wordings start with the tag that supGoalReviewPrompt tells the reviewer to look for;
  // translating it here would make a later check look like the first one.
  std::string s = format(zh ? "【监工 第 %d 轮】对照用户的要求检查过了,还没完成:%s\n"
                            : "【监工 第 %d 轮】Checked against the user's request — not finished yet: %s\n",
                         {round, why});
  if (!next.empty()) s += (zh ? "下一步:" : "Next: ") + next + "\n";
  if (!criteria.empty())
    s += (zh ? "用户在监工设置里写的完成标准(和他发的消息一样算数):"
             : "The user's own definition of finished, written in their supervisor settings (it counts just like "
               "their message): ") +
         criteria + "\n";
  s += zh ? "请接着做,做完再停。" : "Please carry on, and stop only when it is done.";
  return s;
}

}  // namespace zvt::window
