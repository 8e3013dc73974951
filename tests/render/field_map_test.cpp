/*
 * Checks the map that buildField makes from an Event and a link, and the link that consoleLink
 * makes from an event id. A group of keys takes its values from the event only when the group's
 * identifier is not empty; otherwise its placeholders stay. The tests cover all groups closed, all
 * open, identifiers of mere whitespace, and a map reused across events. asMap flattens both sides
 * to text, so one comparison covers keys, types and values.
 */
#include "render/field_map.hpp"

#include <gtest/gtest.h>

#include "render/console_link.hpp"
#include "render_test_util.hpp"

namespace kestrune {
namespace {

using testing::asMap;
using testing::fullEvent;
using Map = std::map<std::string, std::string>;

// Every key of a map for an event that concerns no object, with its placeholder.
Map placeholders(const std::string& link) {
  // The prefix carries the value's type: s for string, i for integer, b for boolean. An integer 0
  // therefore can't pass for the string "0". ap_bssid and ap_essid are absent here, as they have
  // no placeholder.
  return {
      {"id", "s:" + link},
      {"detail", "s:"},
      {"identifier", "s:"},
      {"severity", "i:0"},
      {"source", "s:"},
      {"timestamp", "s:"},
      {"sensor_id", "s:"},
      {"sensor_name", "s:"},
      {"client_id", "s:"},
      {"client_mac", "s:"},
      {"client_label", "s:"},
      {"client_group", "i:0"},
      {"client_group_name", "s:Unassigned"},
      {"client_risk_level", "i:0"},
      {"client_tag_device", "s:"},
      {"client_tag_vendor", "s:"},
      {"client_tag_product", "s:"},
      {"client_tag_location", "s:"},
      {"client_market", "s:"},
      {"ap_id", "s:"},
      {"ap_mac", "s:"},
      {"ap_label", "s:"},
      {"ap_trust_level", "i:0"},
      {"ap_trust_level_name", "s:Unassigned"},
      {"ap_tag_device", "s:"},
      {"ap_tag_vendor", "s:"},
      {"ap_tag_product", "s:"},
      {"ap_tag_location", "s:"},
      {"ap_market", "s:"},
      {"bluetooth_id", "s:"},
      {"bluetooth_address", "s:"},
      {"bluetooth_ble", "b:false"},
      {"bluetooth_label", "s:"},
      {"bluetooth_tag_device", "s:"},
      {"bluetooth_tag_vendor", "s:"},
      {"bluetooth_tag_product", "s:"},
      {"bluetooth_tag_location", "s:"},
      {"bluetooth_market", "s:"},
      {"celltower_id", "s:"},
      {"celltower_cellid", "s:"},
      {"celltower_mcc", "s:"},
      {"celltower_mnc", "s:"},
      {"celltower_threat_level", "i:0"},
      {"celltower_carrier", "s:"},
      {"celltower_rat", "s:"},
  };
}

TEST(FieldMapTest, EventAboutNoObjectHoldsThe45Placeholders) {
  const Map expected = placeholders("L");
  // Guards the table itself: std::map silently drops a repeated key, which would shorten the list.
  ASSERT_EQ(expected.size(), 45u);
  const Fields f = buildField(Event{}, "L");
  EXPECT_EQ(f.size(), 45u);  // keys are unique
  EXPECT_EQ(asMap(f), expected);
}

TEST(FieldMapTest, EventAboutEveryObjectFills47Keys) {
  const Event e = fullEvent();
  const std::string link = consoleLink(e.Id);
  // The 45 placeholder keys plus ap_bssid and ap_essid make 47. client_risk_level is above what 32
  // bits can hold and celltower_threat_level is negative, so a narrower or unsigned integer would
  // show up here.
  const Map expected = {
      {"id", "s:https://console.quillon.cloud/events/view/e42"},
      {"detail", "s:Rogue AP detected"},
      {"identifier", "s:ROGUE_AP"},
      {"severity", "i:7"},
      {"source", "s:wifi"},
      {"timestamp", "s:2021-06-01T12:00:00.123+02:00"},
      {"sensor_id", "s:s1"},
      {"sensor_name", "s:Lobby"},
      {"client_id", "s:c1"},
      {"client_mac", "s:aa:bb:cc:dd:ee:ff"},
      {"client_label", "s:laptop"},
      {"client_group", "i:3"},
      {"client_group_name", "s:Staff"},
      {"client_risk_level", "i:9000000000"},
      {"client_tag_device", "s:cd"},
      {"client_tag_vendor", "s:cv"},
      {"client_tag_product", "s:cp"},
      {"client_tag_location", "s:cl"},
      {"client_market", "s:cm"},
      {"ap_id", "s:a1"},
      {"ap_mac", "s:"},
      {"ap_bssid", "s:11:22:33:44:55:66"},
      {"ap_essid", "s:corp"},
      {"ap_label", "s:ap-label"},
      {"ap_trust_level", "i:2"},
      {"ap_trust_level_name", "s:Trusted"},
      {"ap_tag_device", "s:ad"},
      {"ap_tag_vendor", "s:av"},
      {"ap_tag_product", "s:ap"},
      {"ap_tag_location", "s:al"},
      {"ap_market", "s:am"},
      {"bluetooth_id", "s:b1"},
      {"bluetooth_address", "s:de:ad:be:ef:00:01"},
      {"bluetooth_ble", "b:true"},
      {"bluetooth_label", "s:"},
      {"bluetooth_tag_device", "s:bd"},
      {"bluetooth_tag_vendor", "s:bv"},
      {"bluetooth_tag_product", "s:bp"},
      {"bluetooth_tag_location", "s:bl"},
      {"bluetooth_market", "s:bm"},
      {"celltower_id", "s:t1"},
      {"celltower_cellid", "s:cell"},
      {"celltower_mcc", "s:310"},
      {"celltower_mnc", "s:260"},
      {"celltower_threat_level", "i:-3"},
      {"celltower_carrier", "s:carrier"},
      {"celltower_rat", "s:LTE"},
  };
  const Fields f = buildField(e, link);
  EXPECT_EQ(f.size(), 47u);
  EXPECT_EQ(asMap(f), expected);
}

// Members of a group whose identifier is empty never leak into the map.
TEST(FieldMapTest, ClosedGatesKeepPlaceholdersWhateverTheMembersHold) {
  Event e = fullEvent();
  e.SensorId.clear();
  e.ClientId.clear();
  e.APId.clear();
  e.BTId.clear();
  e.CellTowerId.clear();
  Map expected = placeholders("L");
  // These five have no gate and follow the event even when all groups are closed. Their values
  // come from a full event's map, whereas client_group_name must fall back from Staff to
  // Unassigned.
  for (const char* k : {"detail", "identifier", "severity", "source", "timestamp"}) {
    expected[k] = asMap(buildField(fullEvent(), "L"))[k];
  }
  EXPECT_EQ(asMap(buildField(e, "L")), expected);
}

TEST(FieldMapTest, WhitespaceOpensAGateAndEmptyValuesReplaceUnassigned) {
  Event e;
  // A gate tests for emptiness only and doesn't trim, so one space or tab opens it.
  e.ClientId = " ";
  e.APId = "\t";
  e.ClientGroupName = "";
  e.APTrustLevelName = "";
  e.SensorId = " ";
  e.SensorName = "n";
  const Map m = asMap(buildField(e, "L"));
  // 47 keys although the event names no Bluetooth device or cell tower: the open AP gate alone
  // adds the two extra keys. ap_bssid is then present even with an empty value.
  EXPECT_EQ(m.size(), 47u);
  EXPECT_EQ(m.at("client_id"), "s: ");
  EXPECT_EQ(m.at("client_group_name"), "s:");
  EXPECT_EQ(m.at("ap_trust_level_name"), "s:");
  EXPECT_EQ(m.at("ap_bssid"), "s:");
  EXPECT_EQ(m.at("sensor_name"), "s:n");
}

// A reused map must come out exactly like a fresh one, across shapes and foreign content.
TEST(FieldMapTest, ReusedMapEqualsFreshMap) {
  Event no_ap = fullEvent();
  no_ap.APId.clear();
  // The order makes the map shrink and grow: ap_bssid and ap_essid must vanish after the first
  // event, come back with the fourth and vanish again. Values from a full event must also give way
  // to placeholders.
  const Event cases[] = {fullEvent(), no_ap, Event{}, fullEvent(), Event{}};
  // Starts with a key that buildField doesn't know, which has to go, and with id as a boolean,
  // which has to become a string.
  Fields reused{{"foreign", std::string("x")}, {"id", true}};
  for (const Event& e : cases) {
    buildField(e, consoleLink(e.Id), reused);
    EXPECT_EQ(asMap(reused), asMap(buildField(e, consoleLink(e.Id))));
  }
}

TEST(ConsoleLinkTest, JoinsAndEncodesThePath) {
  // An empty id leaves no trailing slash. A percent sign is itself encoded, and é becomes one
  // escape for each of its two UTF-8 bytes, while the punctuation beside it stays as it is. The
  // joined path is also normalized: "x/../y" reduces to y, ".." removes the view segment, and
  // "a//b/" loses its doubled and final slashes.
  const std::pair<const char*, const char*> cases[] = {
      {"e42", "https://console.quillon.cloud/events/view/e42"},
      {"", "https://console.quillon.cloud/events/view"},
      {"a b?c#d%e", "https://console.quillon.cloud/events/view/a%20b%3Fc%23d%25e"},
      {"\xc3\xa9:@!$&'()*+,;=~", "https://console.quillon.cloud/events/view/%C3%A9:@!$&'()*+,;=~"},
      {"x/../y", "https://console.quillon.cloud/events/view/y"},
      {"..", "https://console.quillon.cloud/events"},
      {"a//b/", "https://console.quillon.cloud/events/view/a/b"},
  };
  for (const auto& [id, link] : cases) EXPECT_EQ(consoleLink(id), link) << id;
}

}  // namespace
}  // namespace kestrune
