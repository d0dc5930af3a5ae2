import QtQml
import QtQuick
import QtTest

// What the harness publishes in place of the application's objects, where it
// is more than a stand-in: the real drive model, fed by the test's disks.
TavixTestCase {
    id: testCase
    name: "PublishedObjects"

    Component {
        id: driveRows
        Instantiator {
            model: driveListModel
            delegate: QtObject {
                readonly property string device: model.device
                readonly property string description: model.description
                readonly property bool isUsb: model.isUsb
                readonly property var mountpoints: model.mountpoints
            }
        }
    }

    // A snapshot reaches the real model as a poll would bring it: filtered
    // (the disk holding "/" is never offered) and with the roles pages read.
    function test_driveSnapshotsReachTheRealDriveModel() {
        const rows = createTemporaryObject(driveRows, testCase)
        compare(rows.count, 0, "no disk of this machine is shown")

        driveSnapshots.setDisks([
            { device: "/dev/sda", size: 512e9, busType: "SATA", isSystem: true, mountpoints: ["/", "/home"] },
            { device: "/dev/sdb", description: "Stick", size: 32e9, busType: "USB", isUsb: true, isRemovable: true,
              mountpoints: ["/media/stick"] },
        ])
        compare(rows.count, 1)
        compare(rows.objectAt(0).device, "/dev/sdb")
        compare(rows.objectAt(0).description, "Stick")
        verify(rows.objectAt(0).isUsb)
        compare(rows.objectAt(0).mountpoints, ["/media/stick"])
        compare(driveListModel.getChildDevices("/dev/sdb"), [])

        ignoreWarning(/Drive enumeration failed/)
        driveSnapshots.setEnumerationError("cannot read /sys/block")
        compare(driveListModel.lastError, "cannot read /sys/block")
        driveSnapshots.setDisks([])
        compare(driveListModel.lastError, "")
        compare(rows.count, 0)

        // A misspelt field would leave a disk silently ordinary.
        ignoreWarning('DriveSnapshotFeed: no disk field "isUSB"')
        driveSnapshots.setDisks([{ device: "/dev/sdc", size: 8e9, isUSB: true }])
    }
}
