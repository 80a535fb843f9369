// Stops asked for command batches, kept by each batch's address outside the
// batch: the batch's bytes are shared with command libraries and outside
// callers and hold its fields alone. The framework asks for the stop of the
// batch it runs; the command library that runs it (its own copy of the batch
// class) asks whether it was stopped. One table in the process, safe from
// any thread.
#ifndef QVPLATFORM_BATCHSTOP_H
#define QVPLATFORM_BATCHSTOP_H

#include <qvplatform/Export.h>

namespace qvp {

QVP_API void requestBatchStop(const void* batch);
[[nodiscard]] QVP_API bool batchStopRequested(const void* batch);
// The batch ends (its memory may hold another one next): its stop goes.
QVP_API void forgetBatchStop(const void* batch);

}  // namespace qvp

#endif
