/*
 * Turns media events into text: a table built on first use maps a type to its tag, and the
 * ToString methods assemble their key=value pairs by hand. The overrides start from scratch
 * instead of extending the base text, so fields such as trace appear only in the base form. Which
 * optional keys appear depends on the event type or on whether a container has entries.
 */
#include "netsdk/common/net_event.h"

#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/netsdk_records.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "net_event.cc";

const std::vector<std::string>& EventTags() {
  // The static is initialized once, even when several threads make the first call together. The
  // list is never deleted, so references to it stay valid while other statics are destroyed at
  // exit.
  static const std::vector<std::string>* tags = [] {
    // Starts as 40 empty strings; an index not assigned below, such as 4, keeps its empty tag.
    auto* list = new std::vector<std::string>(kNetEventTagCount);
    (*list)[0] = "kNetEventEngineOpen";
    (*list)[1] = "kNetEventEngineClose";
    (*list)[2] = "kNetEventPublish";
    (*list)[3] = "kNetEventUnPublish";
    (*list)[5] = "KNetEventVideoEncStatusStrategy";
    (*list)[7] = "KNetEventFirstAudioRtpPub";
    (*list)[8] = "KNetEventFirstVideoRtpPub";
    (*list)[9] = "KNetEventFirstVideoFramePub";
    (*list)[10] = "KNetEventFirstAudioFramePub";
    (*list)[21] = "KNetEventIpSwitch";
    (*list)[22] = "KNetEventConnected";
    (*list)[24] = "KNetEventConnectBroken";
    (*list)[27] = "kNetEventStats";
    (*list)[39] = "kNetEventDnsFailed";
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "net_event_tag build size=%zu", list->size());
    return list;
  }();
  return *tags;
}

template <class T>
std::string Num(T value) {
  // std::to_string promotes narrow integers to int, so a uint16_t width prints as digits.
  return std::to_string(value);
}

}  // namespace

std::string GetNetEventTag(unsigned type) {
  const std::vector<std::string>& tags = EventTags();
  // The unsigned parameter lets one comparison cover both ends: a type of -1 arrives as 4294967295
  // and yields the empty string.
  return type < tags.size() ? tags[type] : std::string();
}

std::string NetEventBase::ToString() const {
  std::string out = "evt=" + Num(evt) + "&trace=" + trace + "&server=" + server + "," + Num(port);
  if (evt == kNetEventConnectBroken) out += "&reason=" + Num(code);
  out += "&url=" + url;
  return out;
}

NuboNotifyInfo::NuboNotifyInfo(QosMsgParamBase* record) : param(record) {
  evt = kNetEventNuboNotifyInfo;
  // Pairs with the Release in the destructor; a null record is allowed and skipped in both places.
  if (param != nullptr) param->AddRef();
}

NuboNotifyInfo::~NuboNotifyInfo() {
  if (param != nullptr) param->Release();
}

std::string VideoEncodingStatusStrategy::ToString() const {
  return "ssrc=" + Num(ssrc) + "&track=" + track + "&vw=" + Num(vw) + "&vh=" + Num(vh);
}

std::string AVFirstEvent::ToString() const {
  std::string out = "evt=" + Num(evt) + "&codec=" + Num(codec) + "&ct=" + Num(ct) +
                    "&pt=" + Num(pt) + "&kpt=" + Num(kpt);
  // Only types 8 and 9 carry a picture size; for others the text ends after kpt, even if vw and vh
  // are set.
  if (evt == kNetEventFirstVideoRtpPub || evt == kNetEventFirstVideoFramePub) {
    out += "&vw=" + Num(vw) + "&vh=" + Num(vh);
  }
  return out;
}

std::string NetStats::ToString() const {
  std::string out = "psb=" + Num(psb) + "&psp=" + Num(psp) + "&psf=" + Num(psf) +
                    "&prb=" + Num(prb) + "&prp=" + Num(prp) + "&tsb=" + Num(tsb) +
                    "&tsp=" + Num(tsp) + "&tsf=" + Num(tsf) + "&trb=" + Num(trb) +
                    "&trp=" + Num(trp);
  // The "vs" key repeats once per entry and commas separate the values inside it, so a parser must
  // not expect unique keys. The receive lists, tracks and signaling counters are not printed.
  for (const NetStatsVideoEntry& v : vs) {
    out += "&vs=" + Num(v.ssrc) + ",tbs=" + Num(v.tbs) + ",pbs=" + Num(v.pbs) +
           ",fbs=" + Num(v.fbs) + ",rbs=" + Num(v.rbs) + ",nak=" + Num(v.nak);
  }
  for (const NetStatsAudioEntry& a : as) {
    out += "&as=" + Num(a.ssrc) + ",tbs=" + Num(a.tbs) + ",pbs=" + Num(a.pbs) +
           ",rbs=" + Num(a.rbs) + ",nak=" + Num(a.nak);
  }
  return out;
}

std::string TransportEvent::ToString() const {
  std::string out = "evt=" + Num(evt) + "&trans=" + (trans == 0 ? "udp" : "ws") +
                    "&server=" + server_address + "," + Num(server_port) +
                    "&port=" + Num(local_port) + "&errno=" + Num(error_number) + "&inkid=" + inkid;
  // Traffic counters belong to type 31 alone; other transport events stop after inkid.
  if (evt == kNetEventTransportStats) {
    out += "&rbd=" + Num(rbd) + "&rbc=" + Num(rbc) + "&rbs=" + Num(rbs) + "&sbd=" + Num(sbd) +
           "&sbc=" + Num(sbc) + "&sbs=" + Num(sbs) + "&ls=" + Num(ls);
  }
  return out;
}

std::string TransportNotRecvDataEvent::ToString() const { return "nrpd=" + Num(nrpd); }

std::string ThreadWorkEvent::ToString() const {
  std::string out;
  // The map yields threads sorted by name, while plugins keep the order of their vector.
  for (const auto& thread : threads) {
    if (!out.empty()) out += "&";
    out += "t=" + thread.first;
    for (const auto& plugin : thread.second) {
      out += ",p=" + plugin.first + ",dmsg=" + Num(plugin.second);
    }
  }
  return out;
}

std::string ServerNotifyStopEvent::ToString() const {
  std::string out = "code=" + Num(stop_code) + (is_pub ? "&pub" : "&sub") + "&url=" + url +
                    "&st=" + Num(st) + "&sst=" + Num(sst) + "&set=" + Num(set) + "&nt=" + Num(nt);
  if (!first_packet_tracks.empty()) {
    std::string joined;
    // The set gives the tracks sorted and without duplicates: "b" and "a" become "a,b", the comma
    // being added only once joined holds something.
    for (const std::string& t : first_packet_tracks) joined += (joined.empty() ? "" : ",") + t;
    out += "&1stpkt=" + joined;
  }
  return out;
}

std::string SrtpInitFailEvent::ToString() const { return "en=" + en + "&code=" + Num(fail_code); }

std::string NetDetectEvent::ToString() const {
  return "trans=" + Num(trans) + "&tdt=" + Num(tdt) + "&ss=" + Num(ss);
}

}  // namespace qivnet
