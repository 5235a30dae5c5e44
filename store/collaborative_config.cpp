// Loading and querying the collaborative configuration.
#include "store/collaborative_config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/messaging.h"

namespace {

// A name that fills its field may have no terminator, so strnlen stops at TAVRO_NAME_LEN instead
// of reading on into whatever follows.
std::string fieldText(const char *field) {
  return std::string(field, strnlen(field, TAVRO_NAME_LEN));
}

void writeLoadLine(int32_t count, int32_t status) {
  char text[2056];
  std::snprintf(text, sizeof text,
                "Tavro Collaborative - Collaborative information loaded from configuration "
                "file. Total Nodes in collaborative are %d, Status:%d \n",
                static_cast<int>(count), static_cast<int>(status));
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  TAVRO_SERVER_LOGMSG("DEBUG", text, &blk);
}

}  // namespace

std::map<std::string, std::string> CollaborativeConfig::LoadCollaborativeInfo() {
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  CollaborativeInfo info;
  // Zeroed first, so a load that fills in nothing yields a count of 0 and an empty map.
  std::memset(&info, 0, sizeof info);
  TAVRO_COLLAB_LOAD(&info);
  // The record holds 100 entries; a larger count cannot be trusted beyond them.
  int32_t count = info.count < 0 ? 0 : std::min<int32_t>(info.count, TAVRO_COLLAB_MAX);
  std::map<std::string, std::string> fresh;
  // A node listed twice keeps the partner of its later entry, since the assignment overwrites.
  for (int32_t i = 0; i < count; ++i)
    fresh[fieldText(info.entry[i].node)] = fieldText(info.entry[i].partner);
  // The count is logged as the library gave it, before clamping: with 120 reported, the line says
  // 120 though only 100 entries were read.
  writeLoadLine(info.count, info.status);
  return fresh;
}

void CollaborativeConfig::Load() {
  nodes = LoadCollaborativeInfo();
  nodeNames.clear();
  for (const auto &member : nodes) nodeNames.push_back(member.first);
}

// Compares by node name alone. With members A->P and B->Q and a fresh load of B->R and C->S,
// departed gets A and partnersToPause gets S; B is in neither. Either pointer may be null, and
// departed keeps what it already held.
void CollaborativeConfig::Refresh(std::set<std::string> *departed,
                                  std::set<std::string> *partnersToPause) {
  if (partnersToPause != nullptr) partnersToPause->clear();
  std::map<std::string, std::string> fresh = LoadCollaborativeInfo();
  for (const auto &member : nodes)
    if (departed != nullptr && fresh.count(member.first) == 0) departed->insert(member.first);
  nodeNames.clear();
  for (const auto &member : fresh) {
    nodeNames.push_back(member.first);
    if (partnersToPause != nullptr && nodes.count(member.first) == 0)
      partnersToPause->insert(member.second);
  }
  // Replaced last, because both loops above compare against the old members.
  nodes = std::move(fresh);
}

bool CollaborativeConfig::IsCollaborativeNode(const std::string &name) const {
  return !nodes.empty() && nodes.count(name) != 0;
}

std::vector<std::string> CollaborativeConfig::ExpandCollaborativeNodes(
    const std::string &name) const {
  // The list includes name itself, and relies on nodeNames being rebuilt whenever nodes is.
  if (IsCollaborativeNode(name)) return nodeNames;
  return {name};
}

void CollaborativeConfig::UpdateMessageHeader(char *message, const char *node) {
  TAVRO_COLLAB_MSG_HEADER_UPDATE(message, node);
}
