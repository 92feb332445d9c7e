// The path a client is authorised under, whichever side it comes in on: what the server decides
// (role, type, virtual host) the client cannot choose, and nothing it sends can bend the request.
#include <gtest/gtest.h>

#include <string>

#include "hub_ports/auth_path.h"

TEST(RtmpAuthPath, ClientCannotChooseItsRoleOrBendTheRequest) {
  const StreamIdentity plain{kDefaultVhost, "live", "cam"};
  const StreamIdentity named{"cams.example", "live", "cam"};
  struct Case {
    StreamIdentity id;
    std::string query;
    std::string path;
  };
  const Case cases[] = {
      {plain, "", "/live/cam"},
      {plain, "key=1", "/live/cam?key=1"},
      // Only a configured virtual host is named, and only by the server.
      {named, "key=1", "/live/cam?key=1&vhost=cams.example"},
      {named, "", "/live/cam?vhost=cams.example"},
      {plain, "VHost=cams.example&k", "/live/cam?k"},
      {named, "vhost=other", "/live/cam?vhost=cams.example"},
      // The server appends type and role itself; the client's own are dropped, in any spelling.
      {plain, "type=http&key=1&role=publisher", "/live/cam?key=1"},
      {plain, "ROLE=publisher&Type=x&k", "/live/cam?k"},
      {plain, "r%6Fle=publisher&k=v", "/live/cam?k=v"},
      {plain, "role=player", "/live/cam"},
      // Nothing the client sends can end the request line, add a header or climb out of /live/.
      {StreamIdentity{kDefaultVhost, "live", "a b/x#y"}, "", "/live/a%20b%2Fx%23y"},
      {plain, "k=a b&x=%26role%3Dpublisher", "/live/cam?k=a%20b&x=%26role%3Dpublisher"},
      {plain, "&&k=1&", "/live/cam?k=1"},
      // Escapes are read once and written again: a broken one stays as written, '+' is no blank.
      {plain, "k=%zz&j=%4&i=100%", "/live/cam?k=%25zz&j=%254&i=100%25"},
      {plain, "k=a+b&j=%2541&i=%00", "/live/cam?k=a%2Bb&j=%2541&i=%00"},
  };
  for (const Case& c : cases) EXPECT_EQ(identity_auth_path(c.id, c.query), c.path) << c.query;
  EXPECT_EQ("k=1?x", query_of("cam?k=1?x"));
  EXPECT_EQ("", query_of("cam"));
}

TEST(RtmpAuthPath, ControlCharactersAreRefused) {
  EXPECT_FALSE(rtmp_name_has_control("cam?key=1&x=~"));
  EXPECT_TRUE(rtmp_name_has_control("cam\r\nHost: evil"));
  EXPECT_TRUE(rtmp_name_has_control(std::string("cam\0x", 5)));
  EXPECT_TRUE(rtmp_name_has_control("cam\x7f"));
}
