// Event objects, and the kernel mirrors of user processes' events.
#include "nt/ob.h"
#include "nt/qvk.h"

namespace
{

OBJECT_TYPE eventType = {"Event", nullptr};
POBJECT_TYPE eventTypePointer = &eventType;

} // namespace

POBJECT_TYPE *ExEventObjectType = &eventTypePointer;
