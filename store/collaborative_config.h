// The collaborative configuration: which client nodes form the
// collaborative and each one's partner node. One object, created empty at
// start-up and owned by the main thread; it takes no lock.
#ifndef STORE_COLLABORATIVE_CONFIG_H
#define STORE_COLLABORATIVE_CONFIG_H

#include <map>
#include <set>
#include <string>
#include <vector>

class CollaborativeConfig {
 public:
  // Members: node name -> partner name; keys compare byte by byte.
  std::map<std::string, std::string> nodes;
  // The keys of `nodes` in the map's order.
  std::vector<std::string> nodeNames;

  // Reads the configuration through the messaging library and writes the
  // load line.
  static std::map<std::string, std::string> LoadCollaborativeInfo();
  // Replaces the members with the configuration as it stands.
  void Load();
  // Load, and what changed: *departed gets the members that left,
  // *partnersToPause (emptied first) the partners of the members that
  // joined. A member that stays with another partner is in neither.
  void Refresh(std::set<std::string> *departed, std::set<std::string> *partnersToPause);

  bool IsCollaborativeNode(const std::string &name) const;
  // Every member when name is one, else name alone.
  std::vector<std::string> ExpandCollaborativeNodes(const std::string &name) const;
  // Fits a stored copy of a message to the collaborative node it is for.
  static void UpdateMessageHeader(char *message, const char *node);
};

#endif
