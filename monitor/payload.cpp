#include "monitor/monitor.h"

void addDragStartPayload(EventObject& dragStart) {
  std::vector<std::string> typeList;
  if (auto types = pasteboardTypes(pasteboard)) typeList = std::move(*types);
  dragStart.emplace_back("types", std::move(typeList));
  dragStart.emplace_back("folders", draggedFolderCount());
}

std::int64_t draggedFolderCount() {
  auto objects = readFileUrls(pasteboard);
  if (!objects) return 0;
  // The reading succeeds or fails as a whole: one object that is not a URL
  // and none of the URLs is used.
  for (const PasteboardObject& object : *objects) {
    if (!object.isUrl) return 0;
  }
  std::int64_t count = 0;
  for (const PasteboardObject& object : *objects) {
    if (directoryFlag(object.url) == DirectoryAnswer::directory) ++count;
  }
  return count;
}
