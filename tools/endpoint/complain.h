// kel-endpoint's error messages: to standard error, after whatever the BIOS
// has mirrored to standard output so far, so that the two read in order on
// a terminal.
#ifndef KEL_ENDPOINT_COMPLAIN_H
#define KEL_ENDPOINT_COMPLAIN_H

namespace kelendpoint {

__attribute__((format(printf, 1, 2))) void complain(const char* format, ...);

}  // namespace kelendpoint

#endif
