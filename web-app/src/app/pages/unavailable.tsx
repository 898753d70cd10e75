import { NotAvailable } from '../../ui/components';

export default NotAvailable;
