/*
 * Turns a management failure into one sentence made of two parts: what stopped, taken from a table
 * with a row for each code, and what to do, chosen by that row's Advice. failureSentence prefers
 * the detail an error carries and otherwise goes through codeSentence, which finds the row with
 * wordsOf and joins the parts in sentence. Text printed by another tool takes the same path once
 * codeOf has recognised it. The table is indexed by the numeric value of the code, so its row
 * order must follow the enumeration; it is built on first use and not changed afterwards.
 */
#include "management/failure_words.h"

#include <array>
#include <cstddef>
#include <utility>

#include "management/child_command.h"
#include "management/package_removal.h"
#include "management/product_manifest.h"

namespace morve::management {
namespace {

// Ends three kinds of sentence: those of the repair rows, those of the retry rows and the answer
// for text that is no known code. It starts in lower case because it is appended after a colon, a
// comma or a closing "and". It is built during static initialisation, so the sentence functions
// are meant for use once that is over, not from the initialiser of a static object in another
// source file.
const std::string kRepair = "reinstall the package (" + std::string(kPackageRepairCommand) + ") and try again";

// What a person does about a failure, after the words of what stopped.
enum class Advice {
  // Nothing is appended to such a row, so its text has to carry the whole remedy; a row that only
  // says what stopped would leave the person without a next step.
  own,       // the words say what to do themselves
  // Also the kind for a row that asks for a step by hand before the reinstall, such as a chown;
  // its text then ends in "and" so that the reinstall follows as the second step.
  repair,    // the installation is damaged or not as the package made it: reinstall
  retry,     // something changed or was busy while the tool worked: once more, then reinstall
  // These sentences do not mention the package at all, since reinstalling it is not offered as the
  // answer to a problem in the person's own folders.
  userData,  // the person's own settings or data: keep them, or remove them by hand
};

// One row of the table. The code repeats what the row's position already says, which lets wordsOf
// notice a row that stands in the wrong place; the other two fields are the halves that sentence
// puts together.
struct CodeWords {
  ManagementCode code;
  Advice advice;
  // Written to be continued, so it has no full stop and no trailing colon. Only a repair row may
  // end in " and": the retry and user-data branches put a colon after whatever stands here, which
  // would read "and: try again". Words such as "so nothing was changed" are a promise about the
  // moment of the throw. Before an existing code is thrown from a new place, check that its words
  // are still true there, or use another code.
  std::string what;
};

// Joins the two halves of a row. It works on the row alone and knows nothing of the error that led
// to it, so an error number or a path from the failure itself cannot appear here; such facts
// travel in the error's detail or in the printed code.
std::string sentence(const CodeWords& words) {
  switch (words.advice) {
    // For example, nativeBrokerStillRunning already ends in the systemctl command and "try again";
    // adding the reinstall would send the person to a remedy that the row does not ask for.
    case Advice::own: return words.what;
    // The joint depends on how the words end. childStart gives "a program of the product could not
    // be started: reinstall the package (...) and try again". ancestorOwner ends in "make it
    // root's (chown root:root) and", so only a space goes in between and the result reads "...
    // (chown root:root) and reinstall the package (...) and try again". The test is on the exact
    // ending, space included, so a stray blank after "and" would bring the colon back.
    case Advice::repair: return words.what + (words.what.ends_with(" and") ? " " : ": ") + kRepair;
    // For childTimeout this gives "... (the machine may be busy): try again, and if it fails once
    // more, reinstall the package (...) and try again". The reinstall comes second because the
    // cause may be gone by the next run, as when a folder was replaced or a program answered late.
    case Advice::retry: return words.what + ": try again, and if it fails once more, " + kRepair;
    // For example, userHomeOwner becomes "your home folder is not yours: choose Normal Uninstall
    // to keep that data, or remove it yourself and try again". The phrase "that data" points back
    // into the row, so the row should name a folder, cache, setting or other thing of the user's.
    case Advice::userData:
      return words.what + ": choose Normal Uninstall to keep that data, or remove it yourself and try again";
  }
  // The switch names all four kinds and has no default, so a compiler that checks switches over
  // enumerations can point out a fifth kind left without a case. This return serves a value
  // outside the enumerators and gives the words without advice.
  return words.what;
}

// Every code's words, in the code table's order (checked below).
const std::array<CodeWords, kManagementCodeCount>& table() {
  // The lambda runs once, when control first comes here, and C++ makes other threads that arrive
  // meanwhile wait for it. The rows own their text as std::string because some of them are joined
  // with paths at run time. Callers get references into this one array, which stays in place until
  // the program's static objects are destroyed.
  static const std::array<CodeWords, kManagementCodeCount> words = [] {
    // The staging prefix without its last character. Three rows put it after the word "below":
    // stagingAncestorType, stagingPayloadMissing and unexpectedStagingItem. They name the place
    // from the manifest's constant, so a changed prefix reaches the sentences without an edit
    // here.
    const std::string staging(ProductManifest::stagingPrefix.substr(0, ProductManifest::stagingPrefix.size() - 1));
    // Used by the deploymentLockOpen row, to tell the person which folder holds the lock.
    const std::string support(ProductManifest::supportFolder);
    // Used by the codeManifestPublish row, whose sentence names the file that could not be put in
    // place.
    const std::string codeManifest = installedCodeManifest();
    // A row's index must equal the numeric value of its code. A new code therefore needs its row
    // at the same position as in the enumeration, not at the end or wherever it reads well. The
    // compiler refuses a row too many, but a row too few is filled up silently: the last element
    // then has the code of value 0, Advice::own and no words. If the row for value 10 were left
    // out, the row for 11 would sit at index 10, and so on to the end, and wordsOf would find a
    // mismatch for each of those codes.
    return std::array<CodeWords, kManagementCodeCount>{{
      {ManagementCode::aclPresent, Advice::repair, "an item of the product carries an access control list the package does not give it, so nothing more was changed"},
      {ManagementCode::aclRead, Advice::repair, "the access control list of an item of the product could not be read"},
      {ManagementCode::administratorAuthorizationRequired, Advice::own, "this removal runs as root: run it with sudo, or use the uninstaller"},
      {ManagementCode::ancestorLinkOrType, Advice::repair, "a folder on the way to the product's folders is a link or no folder, so nothing was changed"},
      {ManagementCode::ancestorMissing, Advice::repair, "a folder on the way to the product's folders is missing"},
      {ManagementCode::ancestorOpen, Advice::repair, "a folder on the way to the product's folders could not be opened"},
      {ManagementCode::ancestorOwner, Advice::repair, "a folder on the way to the product's folders is not root's, so nothing was changed: make it root's (chown root:root) and"},
      {ManagementCode::ancestorWritable, Advice::repair, "a folder on the way to the product's folders may be written by others than root, so nothing was changed: make it root's alone (chmod go-w) and"},
      {ManagementCode::anotherCurrentManagementOperation, Advice::own, "another installation or removal of the product is running: let it finish, then try again"},
      {ManagementCode::childJson, Advice::repair, "a program of the product gave an answer that is not the document it should give"},
      {ManagementCode::childOutputBound, Advice::repair, "a program of the product said more than its answer may hold"},
      {ManagementCode::childRead, Advice::repair, "a program of the product could not be heard to the end"},
      {ManagementCode::childStart, Advice::repair, "a program of the product could not be started"},
      {ManagementCode::childTimeout, Advice::retry, "a program of the product did not answer in time (the machine may be busy)"},
      {ManagementCode::codeCreate, Advice::repair, "a program of the installed product is missing or cannot be opened"},
      {ManagementCode::codeId, Advice::repair, "a program of the installed product is not the one its code manifest names"},
      {ManagementCode::codeManifestPublish, Advice::repair, "the product's code manifest could not be put in its place (" + codeManifest + "), so the programs of this build cannot be trusted yet"},
      {ManagementCode::codeRequirement, Advice::repair, "the product's code manifest does not verify under the installed code verifying key, so no program of the product can be trusted and nothing was run"},
      {ManagementCode::codeSignature, Advice::repair, "a program of the installed product differs from the one its code manifest names, so it was not run"},
      {ManagementCode::componentCopy, Advice::repair, "a component of the product could not be copied into place (its error number closes the code)"},
      {ManagementCode::componentCopyLink, Advice::repair, "a component to copy holds a link the manifest does not name"},
      {ManagementCode::componentCopyRead, Advice::repair, "a component to copy could not be read whole"},
      {ManagementCode::componentCopyType, Advice::repair, "a component to copy holds an item that is no file, folder or link"},
      {ManagementCode::componentDefinition, Advice::repair, "the product manifest describes a component in a way the tool does not accept"},
      {ManagementCode::componentDestinationTypeOrOwner, Advice::repair, "the place of a component holds an item of another kind or owner than the product's"},
      {ManagementCode::componentPublish, Advice::repair, "a copied component could not take its place"},
      {ManagementCode::componentSwap, Advice::repair, "a copied component could not be exchanged with the installed one"},
      {ManagementCode::deploymentLockChanged, Advice::retry, "the lock of the product's installations and removals was replaced while it was held"},
      {ManagementCode::deploymentLockOpen, Advice::repair, "the lock of the product's installations and removals (in " + support + ") could not be opened"},
      {ManagementCode::deploymentLockProtection, Advice::repair, "the lock of the product's installations and removals is not a file only root may write"},
      {ManagementCode::deploymentLockRemove, Advice::repair, "the lock of the product's installations and removals could not be removed"},
      {ManagementCode::directoryCreate, Advice::repair, "a folder of the product could not be made"},
      {ManagementCode::fixedExecutableLocationRequired, Advice::own, "this tool runs only from its installed place, never from a copy or a link elsewhere: run the installed one"},
      {ManagementCode::fixedOperationOnly, Advice::own, "this tool takes only the command lines its --help shows: run it with --help"},
      {ManagementCode::interlockChanged, Advice::retry, "the maintenance lease the daemon obeys was replaced while the tool held it"},
      {ManagementCode::interlockOwnerChanged, Advice::retry, "the maintenance lease the daemon obeys changed owner while the tool held it"},
      {ManagementCode::interlockPublish, Advice::repair, "the maintenance lease that keeps the daemon from new work could not be published"},
      {ManagementCode::interlockRead, Advice::repair, "the maintenance lease that keeps the daemon from new work could not be read"},
      {ManagementCode::interlockReadLength, Advice::repair, "the maintenance lease that keeps the daemon from new work is longer than a lease may be"},
      {ManagementCode::interlockRemove, Advice::repair, "the maintenance lease that keeps the daemon from new work could not be removed"},
      {ManagementCode::interlockReplaced, Advice::retry, "the maintenance lease that keeps the daemon from new work was replaced by another"},
      {ManagementCode::legacyComponentBound, Advice::repair, "an item of the product's earlier release holds more than the tool reads"},
      {ManagementCode::legacyComponentScope, Advice::repair, "an item of the product's earlier release lies outside the product's folders"},
      {ManagementCode::legacyComponentTypeConflict, Advice::repair, "an item of the product's earlier release is of another kind than the manifest says"},
      {ManagementCode::legacyInterlockTypeOrProtection, Advice::repair, "the earlier release's maintenance lock is no file only root may write"},
      {ManagementCode::legacyManagementProcessRunning, Advice::own, "a management program of the product's earlier generation runs: let it finish or end it, then try again"},
      {ManagementCode::loggedInUserRequired, Advice::own, "this step runs as the user logged in at the machine's screen, and nobody (or no ordinary user) is: log in at the screen as the person who uses QEL DCP Morve v2, then try again"},
      {ManagementCode::managementOperationFailed, Advice::repair, "the management tool stopped on a failure it could not name"},
      {ManagementCode::manifestComponents, Advice::repair, "the product manifest built into the tool does not name the product's six components"},
      {ManagementCode::manifestComponentScope, Advice::repair, "the product manifest places a component outside the product's folders"},
      {ManagementCode::manifestIdentity, Advice::repair, "the product manifest built into the tool is not this product's"},
      {ManagementCode::manifestLink, Advice::repair, "the product manifest names a link without its target"},
      {ManagementCode::manifestNodes, Advice::repair, "the product manifest's list of items is not one the tool accepts"},
      {ManagementCode::manifestNodeScope, Advice::repair, "the product manifest names an item outside the product's folders"},
      {ManagementCode::manifestNodeType, Advice::repair, "the product manifest names an item that is no file, folder or link"},
      {ManagementCode::manifestRelease, Advice::repair, "the product manifest's build or architecture is not one the tool accepts"},
      {ManagementCode::manifestRoot, Advice::repair, "the product manifest names a folder that is neither the product's nor the management folder"},
      {ManagementCode::manifestStage, Advice::repair, "the product manifest's staging folder does not match its build"},
      {ManagementCode::morveOrNativeProcessRunning, Advice::own, "a program of QEL DCP Morve v2 is open (perhaps in another user's session): close it, or have its user close it, or end it as root (sudo kill and its process number), then try again"},
      {ManagementCode::morvePrivateRuntimeStillRunning, Advice::own, "the preparation runner of QEL DCP Morve v2 still runs (perhaps in another user's session): let its work finish and close QEL DCP Morve v2, or end it as root, then try again"},
      {ManagementCode::nativeBrokerStillRunning, Advice::own, "the daemon Quenlow still runs: stop it (systemctl stop Quenlow.service) and try again"},
      {ManagementCode::nativeOwnerReply, Advice::repair, "QEL DCP Morve v2 answered the service question with something that is not its service document"},
      {ManagementCode::nativeRetirementNeedsConsoleUser, Advice::own, "the daemon Quenlow runs and nobody is logged in at the console to retire it: stop it (systemctl stop Quenlow.service) and try again"},
      {ManagementCode::nativeRetirementNotConfirmed, Advice::own, "the daemon Quenlow could not be retired (QEL DCP Morve v2 did not confirm that it holds no work), so nothing was changed: let any MORV or APPEND finish, close QEL DCP Morve v2, stop the daemon (systemctl stop Quenlow.service) and try again"},
      {ManagementCode::nodeRemove, Advice::repair, "an item of the product could not be removed (its error number closes the code)"},
      {ManagementCode::nodeStat, Advice::repair, "an item of the product could not be looked at (its error number closes the code)"},
      {ManagementCode::nodeTypeOrOwner, Advice::repair, "an item of the product is of another kind or owner than the manifest says, so it was left in place"},
      {ManagementCode::noCurrentInterlock, Advice::retry, "the maintenance lease the daemon obeys was gone before the tool released it"},
      {ManagementCode::ownerCommand, Advice::repair, "the tool asked QEL DCP Morve v2 a question it does not ask"},
      {ManagementCode::ownerMissingWithRegisteredService, Advice::repair, "the unit Quenlow.service is enabled but the application that registers it is gone"},
      {ManagementCode::packagekitRootRequired, Advice::own, "the staging check runs as root: run it with sudo"},
      {ManagementCode::packageRemovalFailed, Advice::own, "the package manager could not remove the package qel-dcp-morve: run dpkg --remove qel-dcp-morve as root to see its whole answer, do what it says, then try again"},
      {ManagementCode::parentOpen, Advice::repair, "the folder that holds an item of the product could not be opened (its error number closes the code)"},
      {ManagementCode::parentProtection, Advice::repair, "a folder of the product is not root's alone, so nothing in it was changed"},
      {ManagementCode::pathStat, Advice::repair, "a place of the product could not be looked at (its error number closes the code)"},
      {ManagementCode::payloadComponentMissingWith, Advice::repair, "the staged payload lacks a component (named after the code's stem)"},
      {ManagementCode::preflightRoot, Advice::repair, "the staging folder's own folder is not one the check accepts"},
      {ManagementCode::processVisibility, Advice::retry, "the list of running programs could not be read (ps did not answer), so it is not known whether the product is in use"},
      {ManagementCode::protectedRootScope, Advice::repair, "the tool was asked to change a folder outside the product's and /var/lib"},
      {ManagementCode::readdirFailed, Advice::repair, "a folder of the product could not be listed to its end"},
      {ManagementCode::readdirOpen, Advice::repair, "a folder of the product could not be listed"},
      {ManagementCode::relativePath, Advice::repair, "the product manifest names an item by a path that is not plain"},
      {ManagementCode::rootChanged, Advice::retry, "a folder of the product was replaced while the tool worked in it"},
      {ManagementCode::rootDup, Advice::retry, "the tool ran out of descriptors while it held a folder of the product"},
      {ManagementCode::rootMoved, Advice::retry, "a folder of the product was moved while the tool worked in it"},
      {ManagementCode::rootOpen, Advice::repair, "a folder of the product could not be opened (its error number closes the code)"},
      {ManagementCode::rootProtection, Advice::repair, "a folder of the product is not root's alone, so nothing was changed"},
      {ManagementCode::rootRemove, Advice::repair, "a folder of the product could not be removed (its error number closes the code)"},
      {ManagementCode::rootStat, Advice::repair, "a folder of the product could not be looked at"},
      {ManagementCode::serviceReappeared, Advice::own, "the unit Quenlow.service was enabled again while the product was being removed: disable it (systemctl disable Quenlow.service) and try again"},
      {ManagementCode::serviceRegistrationNotConfirmed, Advice::own, "the unit Quenlow.service could not be enabled: enable it (systemctl enable Quenlow.service), or reinstall the package (sudo apt-get install --reinstall qel-dcp-morve) and try again"},
      {ManagementCode::serviceStatusUnknown, Advice::own, "systemctl could not tell whether the unit Quenlow.service is enabled: check it (systemctl is-enabled Quenlow.service) and try again"},
      {ManagementCode::serviceStillPresent, Advice::own, "the unit Quenlow.service is still enabled after its daemon's retirement: disable it (systemctl disable Quenlow.service) and try again"},
      {ManagementCode::serviceStopFailed, Advice::own, "the daemon Quenlow was retired but did not stop, so nothing of the product was changed: stop it (systemctl stop Quenlow.service) and try again"},
      {ManagementCode::stagingAncestorProtection, Advice::repair, "a folder on the way to the installation's staging folder is not root's alone, so nothing was installed: make it root's (chown root:root, chmod go-w) and"},
      {ManagementCode::stagingAncestorType, Advice::repair, "a folder on the way to the installation's staging folder (below " + staging + ") is a link, a file or cannot be opened, so nothing was installed: remove what is in its place (only root should be able to put anything there) and"},
      {ManagementCode::stagingItemOpen, Advice::repair, "an item of the installation's staging folder could not be opened, so nothing was installed"},
      {ManagementCode::stagingItemProtection, Advice::repair, "an item of the installation's staging folder is not root's, so nothing was installed"},
      {ManagementCode::stagingItemWritable, Advice::repair, "an item of the installation's staging folder may be written by others than root, so nothing was installed"},
      {ManagementCode::stagingLinkChanged, Advice::repair, "a link in the installation's staging folder changed while it was checked, so nothing was installed"},
      {ManagementCode::stagingLinkRead, Advice::repair, "a link in the installation's staging folder could not be read, so nothing was installed"},
      {ManagementCode::stagingPayloadIncomplete, Advice::repair, "the installation's staging folder lacks items of the package, so nothing was installed"},
      {ManagementCode::stagingPayloadMissing, Advice::repair, "the installation's staging folder is missing (below " + staging + "), so nothing was installed"},
      {ManagementCode::stagingReaddir, Advice::repair, "the installation's staging folder could not be listed, so nothing was installed"},
      {ManagementCode::stagingReaddirFailed, Advice::repair, "the installation's staging folder could not be listed to its end, so nothing was installed"},
      {ManagementCode::unexpectedStagingItem, Advice::repair, "the installation's staging folder holds something the package did not put there, so nothing was installed: remove the staging folder (below " + staging + ") and"},
      {ManagementCode::uninstallPolicyScope, Advice::repair, "the product manifest's user-data policy names a place outside the user's data"},
      {ManagementCode::unlistedReplacementItemsRetained, Advice::repair, "a component's replacement left behind items the manifest does not name"},
      {ManagementCode::unregistered, Advice::repair, "QEL DCP Morve v2 reported the service unregistered where it was asked to register it"},
      {ManagementCode::userCacheBound, Advice::userData, "your caches of QEL DCP Morve v2 hold more items than a cleanup removes"},
      {ManagementCode::userCacheChanged, Advice::userData, "your caches of QEL DCP Morve v2 changed while they were being removed"},
      {ManagementCode::userCacheOpen, Advice::userData, "your caches of QEL DCP Morve v2 could not be opened"},
      {ManagementCode::userCacheRead, Advice::userData, "your caches of QEL DCP Morve v2 could not be read"},
      {ManagementCode::userCacheRemains, Advice::userData, "your caches of QEL DCP Morve v2 are still there after their removal"},
      {ManagementCode::userCacheType, Advice::userData, "an item of your caches of QEL DCP Morve v2 is no file or folder"},
      {ManagementCode::userCacheTypeOwnerOrVolume, Advice::userData, "an item of your caches of QEL DCP Morve v2 is not yours or lies on another drive"},
      {ManagementCode::userCleanupFailed, Advice::userData, "your settings or data could not all be removed, so the product itself was left in place"},
      {ManagementCode::userCleanupFailedWith, Advice::userData, "your settings or data could not all be removed (the cleanup's own code closes this one), so the product itself was left in place"},
      {ManagementCode::userCleanupResult, Advice::repair, "the user-data cleanup gave an answer that is not the one it should give"},
      {ManagementCode::userContextChanged, Advice::own, "the user logged in at the screen is not the one whose data a Complete Uninstall was asked to remove: log in as that user, or choose Normal Uninstall, then try again"},
      {ManagementCode::userDataContext, Advice::own, "the user-data cleanup runs as the ordinary user whose data it removes, never as root: run it as that user"},
      {ManagementCode::userDataParentChanged, Advice::userData, "a folder that holds your data of QEL DCP Morve v2 changed while it was being cleaned"},
      {ManagementCode::userDataParentOpen, Advice::userData, "a folder that holds your data of QEL DCP Morve v2 could not be opened"},
      {ManagementCode::userDataParentOwnerOrVolume, Advice::userData, "a folder that holds your data of QEL DCP Morve v2 is not yours or lies on another drive"},
      {ManagementCode::userHomeChanged, Advice::userData, "your home folder changed while your data was being removed"},
      {ManagementCode::userHomeOpen, Advice::userData, "your home folder could not be opened"},
      {ManagementCode::userHomeOwner, Advice::userData, "your home folder is not yours"},
      {ManagementCode::userHomeUnavailable, Advice::userData, "your home folder is not known to the system"},
      {ManagementCode::userPreferencesRead, Advice::userData, "your settings of QEL DCP Morve v2 could not be read"},
      {ManagementCode::userPreferencesRemain, Advice::userData, "your settings of QEL DCP Morve v2 are still there after their removal"},
      {ManagementCode::userPreferencesWrite, Advice::userData, "your settings of QEL DCP Morve v2 could not be written"},
    }};
  }();
  return words;
}

// Looks the row up directly by the code's number, without a search. The index is not
// range-checked, so the code has to be one of the enumerators; a number cast from elsewhere must
// be turned into a code by codeOf first, as the text overload of codeSentence does.
const CodeWords& wordsOf(ManagementCode code) {
  // Suppose the row for value 11 sits at index 10. Asking for 10 reads that row, sees code 11
  // instead of 10, and answers with the general sentence about a failure the tool could not name.
  // That is vague, but it does not send the person after the wrong remedy. The general row is
  // itself found by its position and is not compared again, so it depends on the same order.
  const CodeWords& words = table()[static_cast<std::size_t>(code)];
  // A row out of place would give another code's words: the table's test
  // reads every row, so this holds in every build that passed it.
  return words.code == code ? words : table()[static_cast<std::size_t>(ManagementCode::managementOperationFailed)];
}

}  // namespace

// The sentence is the same whatever error number came with the failure, which is why rows such as
// rootOpen and nodeRemove tell the reader that the number closes the code. Whoever prints this
// sentence should therefore print the code as well.
std::string codeSentence(ManagementCode code) { return sentence(wordsOf(code)); }

// For a caller that has only the text of a code, not the ManagementError behind it. A detail the
// other tool may have had is not available here, so the answer comes from the table or from the
// general form below.
std::string codeSentence(std::string_view printed) {
  // The recognised code is passed on as a ManagementCode, which selects the other overload; the
  // call does not come back here. Both ways of asking therefore give the same words for the same
  // code.
  if (const std::optional<ManagementCode> code = codeOf(printed)) return codeSentence(*code);
  // The text goes into the sentence as it was given: an unrecognised "SOME_STEP" gives "the step
  // SOME_STEP could not be completed, and what was changed before it stays changed: reinstall the
  // package (...) and try again". Nothing is known about how far the other tool got, so the words
  // warn of a partial change instead of promising that nothing was changed.
  return "the step " + std::string(printed) + " could not be completed, and what was changed before it stays changed: " +
         kRepair;
}

// A detail replaces the whole table sentence, including the advice; the two are not joined. Code
// that throws with a detail must therefore write text that a person can act on by itself. For
// instance, when publishing the maintenance lease fails, INTERLOCK_PUBLISH is thrown with the file
// error's own text, and that text is shown instead of the interlockPublish row.
std::string failureSentence(const ManagementError& error) {
  // An empty detail counts as none, so an error built with an empty message still gets the
  // sentence of its code and not a blank line.
  return error.detail().empty() ? codeSentence(error.codeId()) : error.detail();
}

}  // namespace morve::management
