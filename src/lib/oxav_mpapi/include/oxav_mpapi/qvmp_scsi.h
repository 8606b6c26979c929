// The SCSI command of XML method 8 in XML: the device name, the command
// record and its completion record, in that order in request and reply.
//
// A command record owns its data buffer (pExtendedData, malloc'd): the
// command writer may attach a zero-filled one, the command reader frees the
// one the record holds and attaches what it read.
#pragma once

#include "oxav_mpapi/qvxml.h"
#include "oxav_mpapi/scsi_cdb.h"

#define QVMP_SCSI_DATA_MAX 0x200000 // longest data buffer of a command
#define QVMP_SCSI_NAME_BYTES 256    // the device name as a reader keeps it
#define QVMP_SCSI_NAME_MAX 1023     // longest name a writer sends

// One SCSI command to a named device, as a client and the method's handler
// hold it.
typedef struct qvmp_pvtScsiInfo_t {
    char *devName; // NUL-terminated
    ZarvoSCSICdb_t cdb;
    ZarvoSCSIStatus_t status;
} qvmp_pvtScsiInfo_t;

// Writers: 1 success, 0 failure (the document is then to be abandoned).
int qvmp_ZarvoSCSIStatusStruct2Xml(MpapiXmlWriter *w, const ZarvoSCSIStatus_t *status);
// Refuses a data length outside 0 to QVMP_SCSI_DATA_MAX; a length without a
// buffer attaches a zero-filled buffer of that length to the record.
int qvmp_ZarvoSCSICdbStruct2Xml(MpapiXmlWriter *w, ZarvoSCSICdb_t *cdb);
// "devNames" / "qvmp_strName_t" / "devNames"; refuses a missing name or one
// longer than QVMP_SCSI_NAME_MAX.
int qvmp_StrNameStruct2Xml(MpapiXmlWriter *w, const char *name);

// Readers, at the command element: 1 when every required leaf was read.
int qvmp_ZarvoSCSIStatusXml2Struct(MpapiXmlReader *r, ZarvoSCSIStatus_t *status);
// A command without data has no data leaves: the reader then returns 0
// with every field read (the length kept, no buffer).
int qvmp_ZarvoSCSICdbXml2Struct(MpapiXmlReader *r, ZarvoSCSICdb_t *cdb);
// Into `name` of QVMP_SCSI_NAME_BYTES.
int qvmp_StrNameXml2Struct(MpapiXmlReader *r, char *name);
