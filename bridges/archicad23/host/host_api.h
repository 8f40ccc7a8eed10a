/* The meeting point of the Selvox Bridge add-on and its host. The host fills one function table
 * and hands it to the add-on; the add-on reaches the host through nothing else. Plain C, so that
 * any host (the simulator here, a thin adapter to Archicad's own interface on a workstation) can
 * implement it. Every operation returns 0 on success or the host's error code. */
#ifndef SELVOX_HOST_API_H
#define SELVOX_HOST_API_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t SvxError;
typedef void* SvxToken; /* given to the add-on at initialization */

#define SVX_INTERFACE_VERSION 0x170001u
#define SVX_HOST_VERSION 23000u
#define SVX_ADDON_TYPE_NORMAL 1

/* Four-character codes, first character in the highest byte ('TXTC', 'PCIN', ...). */
#define SVX_FOURCC(a, b, c, d) \
    (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

/* ---- What the module itself carries: its resources ---------------------------------------- */

#define SVX_RESOURCE_STRINGS SVX_FOURCC('S', 'T', 'R', '#')
#define SVX_RESOURCE_IDENTITY SVX_FOURCC('M', 'D', 'I', 'D')

typedef struct SvxResource {
    uint32_t kind;               /* SVX_RESOURCE_STRINGS or SVX_RESOURCE_IDENTITY */
    int32_t id;
    uint32_t count;              /* strings in the list, or numbers of the identity */
    const char* const* strings;  /* UTF-8, index 1 is strings[0] */
    const uint32_t* numbers;
} SvxResource;

typedef struct SvxResources {
    uint32_t count;
    const SvxResource* items;
} SvxResources;

/* What the module exports to its host. */
#ifdef _WIN32
#define SVX_EXPORT __declspec(dllexport)
#else
#define SVX_EXPORT __attribute__((visibility("default")))
#endif

/* The name under which the module exports its SvxResources, read by the host. */
#define SVX_RESOURCES_SYMBOL "SelvoxModuleResources"

/* ---- Host objects --------------------------------------------------------------------------- */

typedef struct SvxMemory* SvxHandle; /* host memory, zero-filled when made */
typedef struct SvxLocation SvxLocation;  /* a file or folder location */
typedef struct SvxParamList SvxParamList; /* parameters of another add-on's command */

typedef struct SvxGuid {
    char text[40]; /* 36 upper-case hexadecimal digits with dashes, NUL-terminated */
} SvxGuid;

typedef struct SvxMenuParams {
    int32_t menuResourceId;
    int32_t itemIndex; /* 1-based */
} SvxMenuParams;

typedef SvxError (*SvxMenuHandler)(const SvxMenuParams* params);
typedef SvxError (*SvxCommandFunction)(void* context);

typedef struct SvxEnvironment {
    char name[256];         /* UTF-8 */
    char description[512];  /* UTF-8 */
} SvxEnvironment;

typedef struct SvxStory {
    int32_t index;
    double level;
} SvxStory;

typedef struct SvxStoryList {
    int32_t first;
    int32_t last;
    int32_t current;
    uint32_t count;
    SvxStory* stories; /* the host's; released with storyListRelease */
} SvxStoryList;

#define SVX_PART_OBJECT 4

typedef struct SvxLibraryPart {
    int32_t type;               /* SVX_PART_OBJECT */
    int32_t index;              /* filled by create */
    int32_t placeable;
    char16_t documentName[256]; /* NUL-terminated */
    const SvxLocation* location;
    char parentUniqueId[128];   /* "{main}-{revision}" */
} SvxLibraryPart;

#define SVX_PARAM_LENGTH 2
#define SVX_PARAM_REAL 3
#define SVX_PARAM_BOOLEAN 13

typedef struct SvxParameter {
    char name[33];
    int32_t type;
    int32_t isArray;
    uint32_t flags;
    double value;
    char description[128]; /* UTF-8 */
} SvxParameter;

#define SVX_ELEMENT_OBJECT 1
#define SVX_ELEMENT_WALL 2

typedef struct SvxElement {
    SvxGuid guid;
    int32_t type;
    int32_t libraryPart;
    int32_t story;
    double x;
    double y;
    double elevation; /* above the home story */
    double angle;
    double xRatio;
    double yRatio;
    int32_t mirrored;
    int32_t fixedSize;
} SvxElement;

#define SVX_CHANGE_LIBRARY_PART 1u

typedef struct SvxUserData {
    int32_t version;
    int32_t platform;
    uint32_t flags;
    SvxHandle data;
} SvxUserData;

typedef struct SvxSelection {
    SvxGuid* elements; /* host memory; released with memoryFreePointer */
    uint32_t count;
    SvxHandle marquee; /* the marquee outline, released by the caller */
} SvxSelection;

typedef struct SvxModuleId {
    uint32_t developerId;
    uint32_t localId;
} SvxModuleId;

#define SVX_PARAM_POINTER 4

#define SVX_ICON_INFORMATION 1
#define SVX_ICON_ERROR 2

#define SVX_DIALOG_EXPLORER 0x1u
#define SVX_DIALOG_PATH_MUST_EXIST 0x2u
#define SVX_DIALOG_FILE_MUST_EXIST 0x4u
#define SVX_DIALOG_OVERWRITE_PROMPT 0x8u
#define SVX_DIALOG_KEEP_DIRECTORY 0x10u

typedef struct SvxFileDialog {
    int32_t save;
    const char16_t* title;
    const char16_t* filterName;
    const char16_t* pattern;
    const char16_t* defaultExtension;
    uint32_t flags;
    char16_t* path;      /* the answer, NUL-terminated */
    uint32_t pathUnits;  /* the size of path in UTF-16 units */
} SvxFileDialog;

/* ---- The function table ------------------------------------------------------------------- */

typedef struct SvxHostTable {
    uint32_t size; /* sizeof(SvxHostTable) of the host */
    void* host;    /* passed back as the first argument of every call */

    SvxError (*resourceString)(void* host, SvxToken token, int32_t listId, int32_t index, char* buffer,
                               uint32_t size);
    SvxError (*registerMenu)(void* host, SvxToken token, int32_t menuId, int32_t promptId, int32_t position,
                             int32_t flags);
    SvxError (*installMenuHandler)(void* host, SvxToken token, int32_t menuId, SvxMenuHandler handler);
    SvxError (*reportLine)(void* host, SvxToken token, const char* format, int32_t withDialog, ...);

    SvxError (*processWindowOpen)(void* host, SvxToken token, const char16_t* title, int32_t phases);
    int32_t (*processWindowCancelled)(void* host, SvxToken token);
    SvxError (*processWindowClose)(void* host, SvxToken token);
    SvxError (*runtimeClock)(void* host, SvxToken token, double seconds);

    SvxError (*undoableCommand)(void* host, SvxToken token, const char16_t* name, SvxCommandFunction command,
                                void* context);
    SvxError (*storySettings)(void* host, SvxToken token, SvxStoryList* stories);
    SvxError (*storyListRelease)(void* host, SvxToken token, SvxStoryList* stories);

    SvxError (*addLibraryFolder)(void* host, SvxToken token, const SvxLocation* folder);
    SvxError (*builtInPartUniqueId)(void* host, SvxToken token, int32_t builtInIndex, char* buffer,
                                    uint32_t size);
    SvxError (*libraryPartCreate)(void* host, SvxToken token, SvxLibraryPart* part);
    SvxError (*libraryPartSectionNew)(void* host, SvxToken token, uint32_t code, int32_t subId);
    SvxError (*libraryPartSectionWrite)(void* host, SvxToken token, const char* bytes, int32_t length);
    SvxError (*libraryPartSectionEnd)(void* host, SvxToken token);
    SvxError (*libraryPartSectionAdd)(void* host, SvxToken token, uint32_t code, int32_t subId, SvxHandle section);
    SvxError (*libraryPartSave)(void* host, SvxToken token, SvxLibraryPart* part);
    SvxError (*parameterSection)(void* host, SvxToken token, SvxHandle parameters, double a, double b,
                                 SvxHandle* section);
    SvxError (*libraryPartParameters)(void* host, SvxToken token, int32_t partIndex, double* a, double* b,
                                      SvxHandle* parameters);

    SvxError (*elementDefaults)(void* host, SvxToken token, int32_t type, SvxElement* element,
                                SvxHandle* parameters);
    SvxError (*elementGet)(void* host, SvxToken token, SvxElement* element);
    SvxError (*elementParameters)(void* host, SvxToken token, const SvxGuid* element, SvxHandle* parameters);
    SvxError (*elementCreate)(void* host, SvxToken token, SvxElement* element, SvxHandle parameters);
    SvxError (*elementChange)(void* host, SvxToken token, SvxElement* element, SvxHandle parameters,
                              uint32_t changeMask, int32_t withDelete);
    SvxError (*elementUserDataSet)(void* host, SvxToken token, const SvxGuid* element, const SvxUserData* data);
    SvxError (*elementUserDataGet)(void* host, SvxToken token, const SvxGuid* element, SvxUserData* data);
    SvxError (*selection)(void* host, SvxToken token, int32_t editableOnly, int32_t flag, int32_t position,
                          SvxSelection* selection);

    SvxError (*addOnCommandAvailable)(void* host, SvxToken token, const SvxModuleId* module, uint32_t command,
                                      int32_t version);
    SvxError (*paramListCreate)(void* host, SvxToken token, SvxParamList** list);
    SvxError (*paramListAddPointer)(void* host, SvxToken token, SvxParamList* list, const char* name,
                                    int32_t type, void* value);
    SvxError (*paramListFree)(void* host, SvxToken token, SvxParamList* list);
    SvxError (*addOnCommandCall)(void* host, SvxToken token, const SvxModuleId* module, uint32_t command,
                                 int32_t version, SvxParamList* list, void* result, int32_t silent);

    SvxError (*memoryNew)(void* host, SvxToken token, uint64_t size, SvxHandle* handle);
    void* (*memoryData)(void* host, SvxHandle handle);
    uint64_t (*memorySize)(void* host, SvxHandle handle);
    SvxError (*memoryFree)(void* host, SvxHandle handle);
    SvxError (*memoryFreePointer)(void* host, void* pointer);

    SvxError (*locationCreate)(void* host, SvxToken token, const char* utf8Path, SvxLocation** location);
    SvxError (*locationFree)(void* host, SvxLocation* location);

    SvxError (*messageBox)(void* host, SvxToken token, const char16_t* title, const char16_t* text, int32_t icon);
    /* 1 when the user chose a path, 0 when the dialog was cancelled */
    int32_t (*fileDialog)(void* host, SvxToken token, SvxFileDialog* dialog);

    /* Entries below were added later. A host with an older table stops before them; the add-on
     * then does without them. New entries only ever go at the end. */

    /* Shows how far the open process window's work is: done of total, total 0 when unknown,
     * and a line of text (UTF-16, may be NULL). */
    SvxError (*processWindowProgress)(void* host, SvxToken token, int64_t done, int64_t total,
                                      const char16_t* text);
    /* Data the add-on keeps in the project under a name of its own, saved with the project.
     * Get hands out a copy (host memory, released by the caller); a name never stored gives
     * SVX_NO_PROJECT_DATA. Set replaces what is stored under the name. */
    SvxError (*projectDataGet)(void* host, SvxToken token, const char* name, SvxHandle* data);
    SvxError (*projectDataSet)(void* host, SvxToken token, const char* name, SvxHandle data);
    /* A question with up to three answers, one button each (UTF-16; NULL for no button). The
     * first button is the default; the second is also what closing the dialog answers, so it
     * must be the answer that changes nothing. Sets *answer to the button chosen, 1 to 3. */
    SvxError (*askQuestion)(void* host, SvxToken token, const char16_t* title, const char16_t* text,
                            const char16_t* const* answers, int32_t* answer);
} SvxHostTable;

/* projectDataGet: nothing is stored under the name. */
#define SVX_NO_PROJECT_DATA ((SvxError)0x53560003)

/* ---- What the add-on exports ---------------------------------------------------------------- */

typedef struct SvxEntryRecord {
    uint32_t interfaceVersion;
    uint32_t hostVersion;
    int32_t (*checkEnvironment)(SvxEnvironment* environment); /* the add-on type, 0 when unusable */
    SvxError (*registerInterface)(void);
    SvxError (*initialize)(SvxToken token);
    SvxError (*freeData)(void);
} SvxEntryRecord;

typedef void (*SvxGetExportedFuncAddrs)(SvxEntryRecord* entry);
typedef SvxError (*SvxSetImportedFuncAddrs)(const SvxHostTable* table);

#ifdef __cplusplus
}
#endif

#endif
