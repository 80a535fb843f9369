#include <qvplatform/Error.h>

namespace qvp {

// Out of line so that the exception's type information lives in this library.
NamedException::~NamedException() = default;

}  // namespace qvp
