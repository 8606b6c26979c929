// The administration server's type library QVADMINSVRLib as its clients and
// the server both declare it: the class, its four dual interfaces in slot
// order, the event source, the array-type enumeration, and the client
// proxies of the interfaces.
#pragma once

#include "qvcom/com.h"
#include "qvcom/proxy.h"
#include "qvcom/typelib.h"

namespace qvadmin
{

// These values are the contract with programs already built against them: COM finds the class and
// its interfaces by these numbers alone, so a changed digit makes an existing client fail to
// connect.
inline const CLSID CLSID_ZarvoAdmin = {
    0x64335500, 0x512B, 0x4CCB, {0x9C, 0x98, 0x15, 0x34, 0x45, 0x1B, 0x37, 0xA9}};
inline const GUID APPID_qvadminsvr = {
    0x86795711, 0x4722, 0x426C, {0x88, 0x17, 0x65, 0xDE, 0x1F, 0x23, 0x7C, 0x4E}};
inline const GUID LIBID_QVADMINSVRLib = {
    0x0E7705C9, 0x4409, 0x4BB8, {0x9E, 0xD7, 0x07, 0x4D, 0xC8, 0xA7, 0x79, 0xFA}};
inline const IID IID_IZarvoAdmin = {
    0x0C861CA0, 0xCD8C, 0x4D2F, {0x98, 0xDF, 0x5F, 0x1A, 0x37, 0x83, 0x27, 0x1A}};
inline const IID IID_IZarvoAdminANN = {
    0x9198624E, 0x48E5, 0x459B, {0x96, 0xC5, 0xB5, 0xD0, 0x15, 0xCC, 0x95, 0x32}};
inline const IID IID_IZarvoAdminArray = {
    0x45084D14, 0x0CBC, 0x41ED, {0xB2, 0xF8, 0xA8, 0xB0, 0xE9, 0x5F, 0x5F, 0x19}};
inline const IID IID_IZarvoAdmin431 = {
    0x555A97E9, 0x4AA4, 0x4582, {0x80, 0x35, 0x39, 0x9F, 0xA7, 0xC8, 0xD2, 0xA2}};
// Two places must agree on this identifier: the connection point built in the CZarvoAdmin
// constructor and GetGUID, which tells a client which event interface to ask for.
inline const IID DIID__IZarvoAdminEvents = {
    0xBB0F7555, 0xEEB0, 0x4F63, {0x83, 0xF3, 0x4B, 0x26, 0xFB, 0x40, 0x8E, 0xE0}};

// The fixed int32_t base keeps the parameter of SetAutoRestore at 32 bits on both sides of a call,
// whatever compiler builds them.
enum _QUORVANEL_ARRAY_TYPE : int32_t {
    typeKalderion = 0,
    typeVortagen = 1,
    typeStorageWorks = 2,
    ArrayMax = 127
};

// A method's DISPID is its slot less the seven of IDispatch, plus one.
constexpr DISPID dispid_of_slot(int slot)
{
    // IDispatch fills slots 0 to 6, so the first method of a dual sits in slot 7 and gets DISPID
    // 1. GetVersion in slot 40 gets 34.
    return slot - 6;
}
// OnLoad of IZarvoAdmin also has DISPID 1 (slot 7 less 6). A DISPID is unique within one
// interface, so equal numbers in two interfaces do not clash.
inline constexpr DISPID kOnImageRefresh = 1;

// The order of the methods is the binary layout: 38 of them fill slots 7 to 44, and kAdminThunks
// lists its entries in the same order. Inserting, removing or moving one shifts the slot and
// DISPID of those after it, which breaks built clients.
struct IZarvoAdmin : IDispatch {
    virtual HRESULT OnLoad() = 0;
    // Receives the number of clients still counted after this one has left; the server accepts a
    // null pointer here.
    virtual HRESULT OnUnload(int32_t *plThreadRef) = 0;
    virtual HRESULT GetDriverState(BSTR *pbszDriverState) = 0;
    // Holds slot 10, so that GetArrayList stays in slot 11 with DISPID 5. A late-bound call to it
    // gets E_NOTIMPL.
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT GetArrayList(SAFEARRAY **ppList) = 0;
    virtual HRESULT GetAdapterList(SAFEARRAY **ppList) = 0;
    virtual HRESULT GetVolumeList(SAFEARRAY **ppList) = 0;
    virtual HRESULT GetPathList(SAFEARRAY **ppList) = 0;
    virtual HRESULT GetPathListByVolumeInstance(BSTR bszVolumeInstance, SAFEARRAY **ppList) = 0;
    virtual HRESULT GetPathListByAdapterInstance(BSTR bszAdapterInstance, SAFEARRAY **ppList) = 0;
    // The time is in seconds. Either pointer may be null if only the other value is wanted, but
    // both null gives E_POINTER.
    virtual HRESULT GetDriverPollTime(int32_t *plPollTime, int32_t *plNumClients) = 0;
    // Takes seconds from 1 to 3600; other values give E_INVALIDARG, and a caller who is not an
    // administrator gets E_ACCESSDENIED first.
    virtual HRESULT SetDriverPollTime(int32_t lPollTime) = 0;
    virtual HRESULT SetVolumeProperties(BSTR bszVolume, BSTR bszArgs) = 0;
    virtual HRESULT SetPathProperties(BSTR bszPath, BSTR bszArgs) = 0;
    virtual HRESULT SetAdapterProperties(BSTR bszAdapter, BSTR bszArgs) = 0;
    virtual HRESULT SetVolume(int32_t nDiskNumber, int32_t nPolicy, int32_t nPriority, int32_t bEnable,
                              int32_t bActive) = 0;
    virtual HRESULT SetPath(BSTR bszPath, int32_t bEnable, int32_t bActive) = 0;
    virtual HRESULT SetAdapter(BSTR bszAdapter, int32_t bEnable, int32_t bActive) = 0;
    virtual HRESULT LoadDriverConfig(BSTR bszFilename, BSTR *pbszError) = 0;
    virtual HRESULT SaveDriverConfig(BSTR bszFilename, BSTR *pbszError) = 0;
    virtual HRESULT GetAutoRestore(int32_t *pbKalderion, int32_t *pbVortagen, BSTR *pbszError) = 0;
    virtual HRESULT SetAutoRestore(_QUORVANEL_ARRAY_TYPE ArrayType, int32_t bEnabled, BSTR *pbszError) = 0;
    // The five reserved methods hold slots 29 to 33 and keep GetNotification in slot 34.
    virtual HRESULT Reserved23() = 0;
    virtual HRESULT Reserved24() = 0;
    virtual HRESULT Reserved25() = 0;
    virtual HRESULT Reserved26() = 0;
    virtual HRESULT Reserved27() = 0;
    // The order is sound, restore, flash, the same as in SetNotification; swapping two of these
    // int32_t pointers would compile without a warning.
    virtual HRESULT GetNotification(int32_t *pbSound, int32_t *pbRestore, int32_t *pbFlash) = 0;
    virtual HRESULT SetNotification(int32_t bSound, int32_t bRestore, int32_t bFlash) = 0;
    virtual HRESULT Restore(int32_t bPaths, int32_t bVolumes) = 0;
    virtual HRESULT RemoveDevice(BSTR bszUIName, BSTR bszFieldInstance, BSTR *pbszError) = 0;
    virtual HRESULT RemovePath(BSTR bszUIName, BSTR bszDevNo, BSTR *pbszError) = 0;
    virtual HRESULT RemoveAdapter(BSTR bszUIName, BSTR bszFieldInstance, BSTR *pbszError) = 0;
    virtual HRESULT GetVersion(BSTR *pbszLibVersion, BSTR *pbszRunVersion) = 0;
    virtual HRESULT GetHBAInfo(int32_t lScsiBusId, BSTR *pbszDescription, BSTR *pbszLocation,
                               BSTR *pbszSlot) = 0;
    virtual HRESULT SetAutostandbyIOPFMode(int32_t bIopf, int32_t iopf_limit, int32_t iopf_aging_period,
                                           int32_t bReinitialize, BSTR *pbszError) = 0;
    virtual HRESULT SetAutostandbyProxMode(int32_t GuiClass, int32_t bFederation, int32_t prox_threshold,
                                           int32_t bReinitialize, BSTR *pbszError) = 0;
    virtual HRESULT SetPortMode(BSTR bszPath, int32_t bActive) = 0;

protected:
    // Protected and not virtual, so code holding an interface pointer cannot delete the object;
    // its lifetime is governed by AddRef and Release.
    ~IZarvoAdmin() = default;
};

// Derives from IDispatch directly, not from IZarvoAdmin, so its slots start again at 7 and its
// DISPIDs at 1. The same DISPID therefore means another method here, and a late-bound call has to
// be resolved against the right interface.
struct IZarvoAdminANN : IDispatch {
    virtual HRESULT GetArrayListANN(SAFEARRAY **ppList) = 0;
    virtual HRESULT GetVolumeListANN(SAFEARRAY **ppList) = 0;
    virtual HRESULT GetPathListANN(SAFEARRAY **ppList) = 0;
    virtual HRESULT UpdateANN(BSTR *bszError) = 0;

protected:
    ~IZarvoAdminANN() = default;
};

// Nine methods in slots 7 to 15, matched one for one by kArrayThunks. A published interface keeps
// its IID only while this list stays as it is.
struct IZarvoAdminArray : IDispatch {
    virtual HRESULT GetArrayOptions(SAFEARRAY **ppList) = 0;
    virtual HRESULT SetAutoRestoreEx(int32_t ArrayClass, int32_t bEnabled, BSTR *pbszError) = 0;
    virtual HRESULT GetArrayClassList(SAFEARRAY **ppList) = 0;
    virtual HRESULT GetArrayListEx(SAFEARRAY **ppList) = 0;
    virtual HRESULT ManageDevice(BSTR bszDevice) = 0;
    // The instance comes second and the array class last; the thunk passes a[0], a[1] and a[2] in
    // this order.
    virtual HRESULT UnmanageDevice(BSTR bszDevice, BSTR bzInst, int32_t ArrayClass) = 0;
    virtual HRESULT SetLatencyMonitor(int32_t GuiArrayClassID, int32_t bLatencyMonitor, BSTR *pbszError) = 0;
    virtual HRESULT SetLatencyThreshold(int32_t GuiArrayClassID, int32_t nLatencyThreshold,
                                        BSTR *pbszError) = 0;
    virtual HRESULT SetPersistPathInfo(int32_t GuiArrayClassID, int32_t bPersistPathInfo,
                                       BSTR *pbszError) = 0;

protected:
    ~IZarvoAdminArray() = default;
};

struct IZarvoAdmin431 : IDispatch {
    // The late-bound form of this call answers S_OK without touching ppList, so a caller should
    // set the pointer to null beforehand.
    virtual HRESULT GetUnmanagedList(SAFEARRAY **ppList) = 0;
    virtual HRESULT CheckReconfigAllPaths(BSTR *pbszError) = 0;
    virtual HRESULT CheckReconfigDevice(BSTR bszUIName, BSTR bszFieldInstance, BSTR *pbszError) = 0;
    virtual HRESULT CheckReconfigPath(BSTR bszUIName, BSTR bszDevNo, BSTR *pbszError) = 0;
    virtual HRESULT CheckReconfigAdapter(BSTR bszUIName, BSTR bszFieldInstance, BSTR *pbszError) = 0;

protected:
    ~IZarvoAdmin431() = default;
};

// The type library; interfaces[0..3] are the duals in the order above,
// interfaces[4] the event source.
const qvcom::ComTypeLibrary &admin_library();

} // namespace qvadmin
