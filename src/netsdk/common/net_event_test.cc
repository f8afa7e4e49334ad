/*
 * Pins the exact text of the tags and of each event class's ToString, so a renamed key, a changed
 * order or a different separator fails here. The events are filled by hand and no other part of
 * the kit is needed. Several objects are changed and printed again to show which field switches an
 * optional part on or off.
 */
#include "netsdk/common/net_event.h"

#include <gtest/gtest.h>

namespace qivnet {
namespace {

TEST(NetEventTest, Tags) {
  // Covers both ends of the table (0 and 39), gaps inside it (4 and 6), the first index past it
  // (40) and one far beyond. The odd mix of "kNet" and "KNet" is part of the expected text.
  const std::pair<unsigned, const char*> cases[] = {{0, "kNetEventEngineOpen"},
                                                    {4, ""},
                                                    {5, "KNetEventVideoEncStatusStrategy"},
                                                    {6, ""},
                                                    {22, "KNetEventConnected"},
                                                    {27, "kNetEventStats"},
                                                    {39, "kNetEventDnsFailed"},
                                                    {40, ""},
                                                    {1000, ""}};
  // The streamed type number shows which case failed, since the loop shares one expectation.
  for (const auto& c : cases) EXPECT_EQ(GetNetEventTag(c.first), c.second) << c.first;
}

TEST(NetEventTest, BaseTextHasReasonOnlyForABrokenConnection) {
  NetEventBase event;
  event.trace = "t";
  event.server = "s";
  event.port = 443;
  event.url = "u";
  event.evt = 24;
  // The code was never set, so the reason shows its default of -1.
  EXPECT_EQ(event.ToString(), "evt=24&trace=t&server=s,443&reason=-1&url=u");
  event.evt = 21;
  EXPECT_EQ(event.ToString(), "evt=21&trace=t&server=s,443&url=u");
}

TEST(NetEventTest, DerivedTexts) {
  AVFirstEvent first;
  first.evt = 8;
  first.codec = 3;
  first.ct = 12;
  first.pt = 1;
  first.kpt = 2;
  first.vw = 640;
  first.vh = 360;
  EXPECT_EQ(first.ToString(), "evt=8&codec=3&ct=12&pt=1&kpt=2&vw=640&vh=360");
  // The size stays at 640 by 360, which proves that the type, not a zero size, leaves vw and vh
  // out.
  first.evt = 7;
  EXPECT_EQ(first.ToString(), "evt=7&codec=3&ct=12&pt=1&kpt=2");

  NetStats stats;
  stats.psb = 1;
  stats.trp = 10;
  EXPECT_EQ(stats.ToString(), "psb=1&psp=0&psf=0&prb=0&prp=0&tsb=0&tsp=0&tsf=0&trb=0&trp=10");
  NetStatsVideoEntry video;
  video.ssrc = 1234;
  video.tbs = 1;
  video.pbs = 2;
  video.fbs = 3;
  video.rbs = 4;
  video.nak = 5;
  stats.vs.push_back(video);
  NetStatsAudioEntry audio;
  // The largest uint32_t value; printed through a signed 32-bit type it would show as -1.
  audio.ssrc = 4294967295u;
  stats.as.push_back(audio);
  // Searches from the last base counter onward, so it also checks that video entries follow trp
  // directly and audio entries come after them.
  EXPECT_NE(stats.ToString().find("&trp=10&vs=1234,tbs=1,pbs=2,fbs=3,rbs=4,nak=5"
                                  "&as=4294967295,tbs=0,pbs=0,rbs=0,nak=0"),
            std::string::npos);

  TransportEvent transport;
  transport.evt = 29;
  transport.trans = 1;
  transport.server_address = "1.2.3.4";
  transport.server_port = 8080;
  transport.local_port = 5000;
  transport.error_number = 111;
  transport.inkid = "i";
  EXPECT_EQ(transport.ToString(),
            "evt=29&trans=ws&server=1.2.3.4,8080&port=5000&errno=111&inkid=i");
  // Type 31 brings in the counters; those left unset must still print as 0.
  transport.evt = 31;
  transport.trans = 0;
  transport.ls = 7;
  EXPECT_EQ(transport.ToString(),
            "evt=31&trans=udp&server=1.2.3.4,8080&port=5000&errno=111&inkid=i&rbd=0&rbc=0&rbs=0"
            "&sbd=0&sbc=0&sbs=0&ls=7");

  ServerNotifyStopEvent stop;
  stop.stop_code = 3;
  stop.is_pub = 1;
  stop.url = "k";
  EXPECT_EQ(stop.ToString(), "code=3&pub&url=k&st=0&sst=0&set=0&nt=0");
  // Given out of order on purpose: the set must deliver "a,b".
  stop.first_packet_tracks = {"b", "a"};
  stop.is_pub = 0;
  EXPECT_EQ(stop.ToString(), "code=3&sub&url=k&st=0&sst=0&set=0&nt=0&1stpkt=a,b");

  ThreadWorkEvent work;
  // Thread "b" is inserted first, yet "a" must be printed first; p1 and p2 keep their vector
  // order.
  work.threads["b"] = {{"p1", 3}, {"p2", 4}};
  work.threads["a"] = {{"q", 1}};
  EXPECT_EQ(work.ToString(), "t=a,p=q,dmsg=1&t=b,p=p1,dmsg=3,p=p2,dmsg=4");

  VideoEncodingStatusStrategy status;
  status.ssrc = 9;
  status.track = "v";
  status.vw = 1280;
  status.vh = 720;
  EXPECT_EQ(status.ToString(), "ssrc=9&track=v&vw=1280&vh=720");
  TransportNotRecvDataEvent idle;
  // The largest uint64_t value checks that the full unsigned range is printed.
  idle.nrpd = 18446744073709551615ull;
  EXPECT_EQ(idle.ToString(), "nrpd=18446744073709551615");
  SrtpInitFailEvent srtp;
  srtp.en = "e";
  srtp.fail_code = 2;
  EXPECT_EQ(srtp.ToString(), "en=e&code=2");
  NetDetectEvent detect;
  detect.trans = 1;
  detect.ss = 2;
  EXPECT_EQ(detect.ToString(), "trans=1&tdt=0&ss=2");
}

}  // namespace
}  // namespace qivnet
