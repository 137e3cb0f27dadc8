// One client per data folder: the running client holds an exclusive lock
// on a file in the data folder for as long as it runs, so that a second
// start on the folder finds it whether or not there is a runtime folder
// for the hand-over socket. The system drops the lock when the process
// ends, however it ends.
#pragma once

#include <string>

#include "base/OwnedFile.h"

class DataFolderLock {
 public:
  enum Result { kTaken, kHeldByAnother, kFailed };
  // Takes the lock of `data_folder` (made when missing, with its parents);
  // `why` says what failed.
  Result Take(const std::string& data_folder, std::string* why);
  bool held() const { return file_.valid(); }

 private:
  OwnedFile file_;
};
