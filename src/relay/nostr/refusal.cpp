#include "nostr/refusal.h"

#include <string_view>

namespace pairloom {
namespace {

struct Wording {
  const char* prefix;
  // "{}" marks where the detail goes.
  const char* text;
};

Wording wording(Why why) {
  switch (why) {
    case Why::kFrameTooLarge: return {"invalid", "消息太大了"};
    case Why::kFrameTooDeep: return {"invalid", "消息嵌套太深"};
    case Why::kNotJson: return {"invalid", "消息不是有效的 JSON"};
    case Why::kNotMessage: return {"invalid", "消息应是以类型开头的 JSON 数组"};
    case Why::kOneEventOnly: return {"invalid", "{} 只能带一个事件"};
    case Why::kUnknownType: return {"invalid", "不认识的消息类型"};
    case Why::kBinaryFrame: return {"invalid", "只接受文本帧"};
    case Why::kBadSubId: return {"invalid", "订阅编号应是 1 到 {} 个字符的文本"};
    case Why::kEventTooLarge: return {"invalid", "事件太大了（最多 {} 字节）"};
    case Why::kTooManyTags: return {"invalid", "标签太多了（最多 {} 个）"};
    case Why::kBadSignature: return {"invalid", "事件的编号或签名不对"};
    case Why::kNotAuthenticated: return {"auth-required", "请先登录中继"};
    case Why::kOtherAuthor: return {"restricted", "只接受当前登录身份签名的事件"};
    case Why::kFromTheFuture:
      return {"invalid", "created_at 比中继的时钟快太多，请校准这台设备的时间"};
    case Why::kDirectMessageWithoutRecipient:
      return {"invalid", "私信需要一个写着收件人十六进制公钥的 p 标签"};
    case Why::kCardWithoutD: return {"invalid", "kind 31000 只在带 d 标签 \"card\" 时保存"};
    case Why::kAuthKindPublished: return {"invalid", "kind 22242 只用于 AUTH 消息，不会保存"};
    case Why::kAgentKindPublished: return {"invalid", "kind 27235 应发往 /api/agent，不会保存"};
    case Why::kKindNotKept: return {"blocked", "kind {} 不在这个中继保存的范围内"};
    case Why::kEventRate: return {"rate-limited", "发得太快了，请稍后再试"};
    case Why::kDuplicate: return {"duplicate", "中继已经保存过这个事件"};
    case Why::kDirectMessageTooLarge:
      return {"invalid", "私信太长了，加密后最多 {} 字节"};
    case Why::kOlderCard: return {"invalid", "中继上已经有这个身份更新的名片"};
    case Why::kDailyQuota: return {"rate-limited", "今天发给这个人的消息太多了，明天再发吧"};
    case Why::kStoreFailed: return {"error", "保存事件失败了"};
    case Why::kDatabaseDown: return {"error", "中继的数据库暂时连不上，没有保存，请稍后再试"};
    case Why::kAuthKind: return {"invalid", "AUTH 事件必须是 kind 22242"};
    case Why::kAuthChallenge: return {"invalid", "challenge 和这个连接的不一致"};
    case Why::kAuthRelay: return {"invalid", "relay 标签写的不是这个中继的地址"};
    case Why::kAuthStale: return {"invalid", "AUTH 事件的 created_at 不是当前时间"};
    case Why::kAuthRate: return {"rate-limited", "登录尝试太频繁，请稍后再试"};
    case Why::kOtherLogin: return {"restricted", "这个连接已经登录为另一个身份"};
    case Why::kNoFilter: return {"invalid", "REQ 至少需要一个过滤条件"};
    case Why::kTooManyFilters: return {"invalid", "过滤条件太多了（最多 {} 个）"};
    case Why::kFilterNotObject: return {"invalid", "过滤条件必须是 JSON 对象"};
    case Why::kFilterIds: return {"invalid", "ids 必须是事件编号的列表"};
    case Why::kFilterAuthors: return {"invalid", "authors 必须是 64 位十六进制公钥的列表"};
    case Why::kFilterKinds: return {"invalid", "kinds 必须是整数的列表"};
    case Why::kFilterTag: return {"invalid", "{} 必须是文本的列表"};
    case Why::kFilterTime: return {"invalid", "{} 必须是整数"};
    case Why::kFilterLimit: return {"invalid", "limit 必须是非负整数"};
    case Why::kSearchNotText: return {"invalid", "search 必须是文本"};
    case Why::kSearchTooLong: return {"invalid", "搜索的文字太长了"};
    case Why::kTooManySearchTerms: return {"invalid", "搜索词太多了（最多 {} 个）"};
    case Why::kTooManySubscriptions: return {"blocked", "同时打开的订阅太多了（最多 {} 个）"};
    case Why::kTooManySearches: return {"blocked", "同时进行的搜索太多了（最多 {} 个）"};
    case Why::kTooManyFilterValues:
      return {"blocked", "订阅里的筛选值太多了（每个连接最多 {} 个）"};
    case Why::kReqRate: return {"rate-limited", "查询太频繁了，请稍后再试"};
    case Why::kReplayBacklog: return {"rate-limited", "之前的结果还没有收完，请先读完"};
    case Why::kRelayBusy: return {"rate-limited", "中继正忙，请稍后再试"};
    case Why::kNegMessage: return {"invalid", "对账消息无效（{}）"};
    case Why::kNegMessageTooLarge: return {"blocked", "对账消息太大了（最多 {} 字节）"};
    case Why::kNegTooManySessions: return {"blocked", "同时进行的对账太多了（最多 {} 个）"};
    case Why::kNegTooManyItems: return {"blocked", "要对账的事件太多了（最多 {} 个）"};
    // NIP-77 names this prefix for sessions the relay ended.
    case Why::kNegNoSession: return {"closed", "没有这个对账，或它已经结束了"};
    case Why::kNegIdle: return {"closed", "对账等了太久，已经结束"};
    case Why::kReadFailed: return {"error", "读取存储的事件失败了"};
  }
  return {"error", "未知的原因"};
}

}  // namespace

const char* refusalPrefix(Why why) { return wording(why).prefix; }

std::string Refusal::message() const {
  Wording w = wording(why);
  std::string_view text = w.text;
  std::string out = w.prefix;
  out += ": ";
  size_t blank = text.find("{}");
  if (blank == std::string_view::npos) {
    out += text;
  } else {
    out += text.substr(0, blank);
    out += detail;
    out += text.substr(blank + 2);
  }
  return out;
}

}  // namespace pairloom
