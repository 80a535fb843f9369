// Visibility of the platform library's interface.
#ifndef QVPLATFORM_EXPORT_H
#define QVPLATFORM_EXPORT_H

#define QVP_API __attribute__((visibility("default")))

#endif
