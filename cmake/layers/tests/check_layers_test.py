"""The layer check refuses includes across the walls of layers.txt, refuses a
table with a cycle, and passes on the tree itself."""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LAYERS = os.path.dirname(HERE)
sys.path.insert(0, LAYERS)

import check_layers  # noqa: E402

TABLE = os.path.join(LAYERS, 'layers.txt')
TREE = os.path.dirname(os.path.dirname(LAYERS))


def make_tree(files):
    """A temporary tree holding `files` (path -> text); each quoted include
    names a header that exists in the tree."""
    folder = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(folder.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as out:
            out.write(text)
    return folder


def include(header):
    return f'#include "{header}"\n'


# The headers every case may include.
HEADERS = {
    'platform/log.h': '',
    'platform/testing/temporary_folder.h': include('platform/log.h'),
    'core/model/broker_error.h': include('platform/log.h'),
    'core/broker/broker_core.h': include('core/model/broker_error.h'),
    'core/live/live_lifetime.h': include('core/broker/broker_core.h'),
    'core/native/native.h': '',
    'core/native/testing/usb_disk_fixture.h': include('core/native/native.h'),
    'core/tests/broker/broker_core_test_support.h': include('core/broker/broker_core.h'),
    'core/tests/model/model_fixture.h': include('core/model/broker_error.h'),
    'core/protocol/carrier_xpc_records.h': include('platform/log.h'),
    'core/service/broker_xpc_service.h': include('core/protocol/carrier_xpc_records.h'),
    'relay/relay.h': include('core/native/native.h'),
    'source-producer/source_producer.h': '',
}


class LayerCheckTest(unittest.TestCase):
    def faults_with(self, path, header, table=TABLE):
        with make_tree({**HEADERS, path: include(header)}) as root:
            return check_layers.check(root, table)

    def test_allowed_includes_pass(self):
        cases = [
            ('core/broker/broker_core.cpp', 'core/model/broker_error.h'),
            ('core/broker/ledger.cpp', 'platform/log.h'),
            ('core/broker/ledger.cpp', 'core/broker/broker_core.h'),
            ('core/live/terminal.cpp', 'core/broker/broker_core.h'),
            ('relay/main.cpp', 'relay/relay.h'),
            ('core/tests/broker/core_test.cpp', 'core/tests/model/model_fixture.h'),
            ('core/tests/broker/core_test.cpp', 'platform/testing/temporary_folder.h'),
            ('core/tests/broker/core_test.cpp', 'core/live/live_lifetime.h'),
            ('core/native/tests/claim_test.cpp', 'core/native/testing/usb_disk_fixture.h'),
            ('relay/tests/relay_test.cpp', 'core/native/testing/usb_disk_fixture.h'),
            # the programs that speak to the daemon use its protocol records
            ('carrier/carrier_rendezvous.cpp', 'core/protocol/carrier_xpc_records.h'),
            ('runtime-client/broker_link.cpp', 'core/protocol/carrier_xpc_records.h'),
            ('source-producer/source_producer.cpp', 'core/protocol/carrier_xpc_records.h'),
            ('core/service/broker_xpc_service.cpp', 'core/protocol/carrier_xpc_records.h'),
            ('core/broker/broker_core.cpp', 'core/protocol/carrier_xpc_records.h'),
        ]
        for path, header in cases:
            with self.subTest(path=path, header=header):
                self.assertEqual(self.faults_with(path, header), [])

    def test_includes_across_the_walls_fail(self):
        cases = [
            # a lower layer reaching up
            ('core/model/broker_error.cpp', 'core/broker/broker_core.h', 'core/model may not use core/broker'),
            ('core/broker/broker_core.cpp', 'core/live/live_lifetime.h', 'core/broker may not use core/live'),
            ('platform/log.cpp', 'core/model/broker_error.h', 'platform may not use core/model'),
            # nothing below a program uses it, and no program uses another
            ('core/native/native.cpp', 'relay/relay.h', 'core/native may not use relay'),
            ('relay/relay.cpp', 'source-producer/source_producer.h', 'relay may not use source-producer'),
            # code never uses tests or their support
            ('core/broker/ledger.cpp', 'core/tests/broker/broker_core_test_support.h',
             'core/broker may not use tests of core/broker'),
            ('core/native/native.cpp', 'core/native/testing/usb_disk_fixture.h',
             'core/native may not use core/native/testing'),
            # tests of a layer reach no higher than the layer, bar the table's exceptions
            ('core/tests/model/model_test.cpp', 'core/broker/broker_core.h',
             'tests of core/model may not use core/broker'),
            ('platform/tests/log_test.cpp', 'core/native/testing/usb_disk_fixture.h',
             'tests of platform may not use core/native/testing'),
            # the daemon's peers speak its protocol, never link its services
            ('carrier/carrier_rendezvous.cpp', 'core/service/broker_xpc_service.h',
             'carrier may not use core/service'),
            ('runtime-client/broker_link.cpp', 'core/service/broker_xpc_service.h',
             'runtime-client may not use core/service'),
            ('source-producer/source_producer.cpp', 'core/service/broker_xpc_service.h',
             'source-producer may not use core/service'),
            # the protocol sits below the broker core and its services
            ('core/protocol/broker_records.cpp', 'core/service/broker_xpc_service.h',
             'core/protocol may not use core/service'),
            ('core/protocol/broker_records.cpp', 'core/broker/broker_core.h',
             'core/protocol may not use core/broker'),
        ]
        for path, header, fault in cases:
            with self.subTest(path=path, header=header):
                faults = self.faults_with(path, header)
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(f'{path}:1: includes {header}: {fault}', faults[0])

    def test_a_folder_missing_from_the_table_fails(self):
        faults = self.faults_with('widgets/widget.cpp', 'platform/log.h')
        self.assertEqual(faults, ['widgets/widget.cpp: its folder is not listed in layers.txt'])

    def test_faulty_tables_are_refused(self):
        cases = [
            ('cycle', 'platform:\ncore/model: core/broker\ncore/broker: core/model\n', 'cycle between folders'),
            ('self', 'platform: platform\n', 'cycle between folders'),
            ('unknown', 'platform:\ncore/model: core/nowhere\n', 'names core/nowhere, which is not listed'),
            ('twice', 'platform:\nplatform:\n', 'platform is listed twice'),
            ('no colon', 'platform\n', 'no colon'),
        ]
        for name, text, fault in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                table = os.path.join(folder, 'layers.txt')
                with open(table, 'w', encoding='utf-8') as out:
                    out.write(text)
                faults = self.faults_with('platform/log.cpp', 'platform/log.h', table)
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(fault, faults[0])

    def test_the_tree_passes(self):
        self.assertEqual(check_layers.check(TREE, TABLE), [])


if __name__ == '__main__':
    unittest.main()
