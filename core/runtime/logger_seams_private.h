// Test seams of the Logger; not installed.
#ifndef TL_CORE_RUNTIME_LOGGER_SEAMS_PRIVATE_H_
#define TL_CORE_RUNTIME_LOGGER_SEAMS_PRIVATE_H_

namespace tembrolexinsdk::logger_seams {

// Called, with no lock of the Logger's held, on the thread that hands the
// backlog to the line sink, before each line it hands; null: none.
void setBeforeHandOff(void (*hook)());

}  // namespace tembrolexinsdk::logger_seams

#endif  // TL_CORE_RUNTIME_LOGGER_SEAMS_PRIVATE_H_
