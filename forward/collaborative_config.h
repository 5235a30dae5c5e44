// The collaborative configuration: which client nodes form the
// collaborative and each one's partner node. One object, created empty at
// start-up and owned by the main thread; it takes no lock.
#ifndef FORWARD_COLLABORATIVE_CONFIG_H
#define FORWARD_COLLABORATIVE_CONFIG_H

#include <map>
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

  bool IsCollaborativeNode(const std::string &name) const;
  // Every member when name is one, else name alone.
  std::vector<std::string> ExpandCollaborativeNodes(const std::string &name) const;
  // Fits a stored copy of a message to the collaborative node it is for.
  static void UpdateMessageHeader(char *message, const char *node);
};

#endif
