// The controller's file move, with the rename it uses open to tests; not
// installed.
#ifndef TL_CORE_CONTROL_AUDIO_PROCESSOR_CONTROLLER_PRIVATE_H_
#define TL_CORE_CONTROL_AUDIO_PROCESSOR_CONTROLLER_PRIVATE_H_

#include <string>

namespace tembrolexinsdk::audioprocessorcontroller {

// Renames `from` to `to`; across file systems (EXDEV) copies and deletes the
// source instead. On failure returns false, sets `error` to the errno value,
// and leaves the source where it was. `renameFunction` is the rename to use;
// null: the system's.
bool moveFile(const std::string& from, const std::string& to, int& error,
              int (*renameFunction)(const char*, const char*) = nullptr);

}  // namespace tembrolexinsdk::audioprocessorcontroller

#endif  // TL_CORE_CONTROL_AUDIO_PROCESSOR_CONTROLLER_PRIVATE_H_
